#pragma once

#include <QGroupBox>
#include <QStringList>

class QButtonGroup;
class QRadioButton;
class QVBoxLayout;

// A captioned column of exclusive choices addressed by index, as the settings
// code reads and writes them; -1 means no item is chosen.
class TRadioGroup : public QGroupBox {
    Q_OBJECT

public:
    explicit TRadioGroup(const QString& caption = QString(), QWidget* parent = nullptr);

    int ItemIndex() const;
    // An index outside the items clears the choice, as -1 does.
    void SetItemIndex(int index);

    QStringList Items() const;
    void AddItem(const QString& caption);
    int Count() const;
    // The button of one item (null outside the items), for driving it like a user.
    QRadioButton* Button(int index) const;

signals:
    // Only a pick by the user; SetItemIndex stays quiet.
    void Clicked();

private:
    QButtonGroup* m_Group;
    QVBoxLayout* m_Layout;
};
