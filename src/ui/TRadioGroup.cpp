/*
 * Wraps a QButtonGroup in a QGroupBox so that each radio button is addressed by its position, 0
 * for the first item added, and the group can report only user clicks. AddItem uses the current
 * count as the new id, so ids stay 0 to Count() - 1 with no gaps.
 */
#include "ui/TRadioGroup.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

TRadioGroup::TRadioGroup(const QString& caption, QWidget* parent)
    : QGroupBox(caption, parent)
    , m_Group(new QButtonGroup(this))
    , m_Layout(new QVBoxLayout(this))
{
    m_Group->setExclusive(true);
    m_Layout->setContentsMargins(8, 2, 8, 2);
    m_Layout->setSpacing(0);
    // idClicked fires for mouse, keyboard and click(), never for setChecked().
    connect(m_Group, &QButtonGroup::idClicked, this, [this](int) { emit Clicked(); });
}

int TRadioGroup::ItemIndex() const { return m_Group->checkedId(); }

// button(index) is null for any id never added, -1 included, so such an index falls through to
// clearing the choice.
void TRadioGroup::SetItemIndex(int index)
{
    if (QAbstractButton* target = m_Group->button(index)) {
        target->setChecked(true);
        return;
    }
    // An exclusive group refuses to uncheck its last checked button.
    if (QAbstractButton* current = m_Group->checkedButton()) {
        m_Group->setExclusive(false);
        current->setChecked(false);
        m_Group->setExclusive(true);
    }
}

QStringList TRadioGroup::Items() const
{
    QStringList items;
    for (QAbstractButton* button : m_Group->buttons()) {
        items.append(button->text());
    }
    return items;
}

void TRadioGroup::AddItem(const QString& caption)
{
    // Read before the button is added: with two items, the third gets id 2 and the name Name_2.
    const int index = Count();
    auto* button = new QRadioButton(caption, this);
    button->setObjectName(objectName() + QStringLiteral("_") + QString::number(index));
    m_Group->addButton(button, index);
    m_Layout->addWidget(button);
}

int TRadioGroup::Count() const { return int(m_Group->buttons().size()); }

QRadioButton* TRadioGroup::Button(int index) const { return qobject_cast<QRadioButton*>(m_Group->button(index)); }
