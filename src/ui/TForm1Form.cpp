/*
 * Builds the main window's widget tree: a fixed-width left column, a right column that takes the
 * spare width, and a fixed-height grid strip under both, plus three timers, a file-open wrapper
 * and a tray icon. Small helpers in the anonymous namespace name, size and colour each kind of
 * control so that every builder sets them up alike. The constructor must call BuildPanel1 before
 * anything that uses Panel1, because BuildPanelPeer parents its panel on that member.
 * PanelSettings and PanelPeer are hidden only after they are in their layouts. TOpenDialog wraps
 * QFileDialog and keeps the files chosen by the last Execute.
 */
#include "ui/TForm1Form.h"

#include "core/WorkerMessages.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSizePolicy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <initializer_list>

#include "ui/TRadioGroup.h"

namespace {

// Used as a minimum height, so a style with taller buttons still wins.
constexpr int kButtonHeight = 28;
constexpr int kGridRowHeight = 24;
// Fixed, so only the right column absorbs width changes: at the starting width of 1160, 1160 - 8 -
// 8 margins - 8 spacing - 556 leaves about 580 for the chat column.
constexpr int kLeftColumnWidth = 556;
constexpr int kMemoLogHeight = 106;
// Fixed, so extra height goes to the top row: at the starting height of 720, 720 - 8 - 8 margins -
// 6 spacing - 196 leaves about 502.
constexpr int kFilesGridHeight = 196;

// Returns the same pointer with its own type, so a construction, its naming and the assignment to
// a member fit in one expression.
template <class T> T* Named(T* object, const char* name)
{
    object->setObjectName(QLatin1String(name));
    return object;
}

// Labels often carry peer text (nicknames, addresses): never let it render as markup.
QLabel* MakeLabel(const char* name, const QString& text, QWidget* parent)
{
    auto* label = Named(new QLabel(parent), name);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Not an auto-default button, so Enter typed into a nearby editor does not press it.
QPushButton* MakeButton(const char* name, const QString& caption, QWidget* parent)
{
    auto* button = Named(new QPushButton(caption, parent), name);
    button->setAutoDefault(false);
    button->setMinimumHeight(kButtonHeight);
    return button;
}

// A progress label shares its row with buttons: its room is kept while it
// is hidden and whatever its text, so that showing it, or a longer text,
// never moves a button under the pointer.
void KeepRoomOfProgressLabel(QLabel* label)
{
    // Horizontally Ignored means the label's text never widens the row; it gets only the share
    // that its stretch gives it.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
}

// A button whose captions take turns (a record button: idle, held, after a
// send) is as wide as its widest one, so that a new caption moves neither it
// nor what stands beside it.
class TurnCaptionButton : public QPushButton {
public:
    // The button shows caption now; captions holds every other text it may be given later, and
    // only those enter the width.
    TurnCaptionButton(const QString& caption, QStringList captions, QWidget* parent)
        : QPushButton(caption, parent), FCaptions(std::move(captions))
    {
    }
    QSize sizeHint() const override
    {
        // Starting from the hint for the current caption means the result never drops below what
        // that caption needs.
        QSize size = QPushButton::sizeHint();
        QStyleOptionButton option;
        initStyleOption(&option);
        for (const QString& caption : FCaptions) {
            option.text = caption;
            // TextShowMnemonic measures the text as it is drawn, so an ampersand marker adds no
            // width.
            const QSize text = fontMetrics().size(Qt::TextShowMnemonic, caption);
            // The style turns each text size into a full button size with its margins; expandedTo
            // keeps the larger width and the larger height seen so far.
            size = size.expandedTo(style()->sizeFromContents(QStyle::CT_PushButton, &option, text, this));
        }
        return size;
    }

private:
    // Const: the set of captions is fixed once the button is built.
    const QStringList FCaptions;
};

QPushButton* MakeTurnCaptionButton(const char* name, const QString& caption, QStringList captions, QWidget* parent)
{
    auto* button = Named(new TurnCaptionButton(caption, std::move(captions), parent), name);
    button->setAutoDefault(false);
    button->setMinimumHeight(kButtonHeight);
    return button;
}

QCheckBox* MakeCheck(const char* name, const QString& caption, QWidget* parent)
{
    return Named(new QCheckBox(caption, parent), name);
}

// A raised styled frame marks each panel as its own block.
QFrame* MakePanel(const char* name, QWidget* parent)
{
    auto* panel = Named(new QFrame(parent), name);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Raised);
    return panel;
}

// The group is named before any item is added, so AddItem can derive names such as RadioReadPort_0
// from it.
TRadioGroup* MakeRadioGroup(
    const char* name, const QString& caption, std::initializer_list<const char*> items, QWidget* parent)
{
    auto* group = Named(new TRadioGroup(caption, parent), name);
    for (const char* item : items) {
        // The items are UTF-8 literals; each gets the next index in the order listed.
        group->AddItem(QString::fromUtf8(item));
    }
    return group;
}

// Chat lines (dark green, dark blue, dark grey) and grid cells (black on white)
// are drawn in dark colours, so these views keep a light page of their own.
void GiveLightPage(QWidget* widget, const QColor& page)
{
    // Starting from the widget's own palette keeps every role that is not set here.
    QPalette palette = widget->palette();
    // Setting all three groups keeps the light page when the window loses focus or the view is
    // disabled.
    for (QPalette::ColorGroup group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        palette.setColor(group, QPalette::Base, page);
        palette.setColor(group, QPalette::Text, Qt::black);
        palette.setColor(group, QPalette::WindowText, Qt::black);
    }
    widget->setPalette(palette);
}

QTextEdit* MakeChatView(const char* name, QWidget* parent)
{
    auto* view = Named(new QTextEdit(parent), name);
    view->setReadOnly(true);
    view->setAcceptRichText(false);
    // Lines are not wrapped; a long line scrolls sideways instead.
    view->setLineWrapMode(QTextEdit::NoWrap);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return view;
}

// The grid code draws white cells in black, so the empty part of the grid matches.
void ConfigureGrid(QTableWidget* grid, const QStringList& headers, std::initializer_list<int> widths)
{
    // The column count comes from the headers; widths are matched to columns by position.
    grid->setColumnCount(int(headers.size()));
    grid->setRowCount(1); // the header is Qt's; one data row under it
    grid->setHorizontalHeaderLabels(headers);
    int column = 0;
    // Each width goes to the next column; columns past the end of the list keep their default
    // width.
    for (int width : widths) {
        grid->setColumnWidth(column++, width);
    }
    // The row header is hidden, yet its default section size still fixes every row at 24 pixels.
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setDefaultSectionSize(kGridRowHeight);
    // Fixed sections: the user cannot drag column widths, so the widths set above stay as given.
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->horizontalHeader()->setHighlightSections(false);
    grid->horizontalHeader()->setStretchLastSection(false);
    grid->horizontalHeader()->setMinimumSectionSize(16);
    // Cells are read-only; the grid only displays.
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setSelectionBehavior(QAbstractItemView::SelectItems);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    grid->setWordWrap(false);
    // Text wider than its cell is cut at the right with an ellipsis, not wrapped.
    grid->setTextElideMode(Qt::ElideRight);
    grid->setGridStyle(Qt::SolidLine);
    grid->setCornerButtonEnabled(false);
    GiveLightPage(grid, Qt::white);
    // Fusion derives the grid lines from the window colour; keep them light on white.
    QPalette palette = grid->palette();
    palette.setColor(QPalette::Window, QColor(0xe8, 0xee, 0xef));
    grid->setPalette(palette);
}

} // namespace

// The owner is both the QObject parent, so the wrapper is deleted with it, and the parent of each
// dialog it shows.
TOpenDialog::TOpenDialog(QWidget* owner)
    : QObject(owner)
    , m_Owner(owner)
{
}

bool TOpenDialog::Execute()
{
    QStringList files;
    if (m_MultiSelect) {
        // A cancelled dialog returns an empty list.
        files = QFileDialog::getOpenFileNames(m_Owner, m_Title);
    } else {
        const QString file = QFileDialog::getOpenFileName(m_Owner, m_Title);
        if (!file.isEmpty()) {
            files.append(file);
        }
    }
    // The previous choice is replaced on every call, so after a cancel Files is empty and FileName
    // is empty.
    m_Files = files;
    return !m_Files.isEmpty();
}

TForm1Form::TForm1Form(QWidget* parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quilvane Node"));
    // Set on the window before any child exists, so every control inherits this font unless it
    // sets its own.
    setFont(QFont(QStringLiteral("DejaVu Sans"), 9));

    auto* central = Named(new QWidget(this), "CentralWidget");
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->setSpacing(6);

    auto* top = new QHBoxLayout();
    top->setSpacing(8);

    auto* leftColumn = Named(new QWidget(central), "LeftColumn");
    // Fixed width; see kLeftColumnWidth for how the rest is shared.
    leftColumn->setFixedWidth(kLeftColumnWidth);
    auto* left = new QVBoxLayout(leftColumn);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(6);
    // Panel1 and PanelSettings share one place; only one of them is visible.
    left->addWidget(BuildPanel1(leftColumn), 1);
    left->addWidget(BuildPanelSettings(leftColumn), 1);
    // Hidden after it was added: a hidden widget takes no space here, so Panel1 fills the column.
    PanelSettings->hide();
    MemoLog = Named(new QPlainTextEdit(leftColumn), "MemoLog");
    MemoLog->setPlainText(QStringLiteral("MemoLog"));
    // Once the log holds more blocks than the limit, the oldest are dropped from the top.
    MemoLog->setMaximumBlockCount(kMemoLogMaxLines);
    MemoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoLog->setFixedHeight(kMemoLogHeight);
    left->addWidget(MemoLog);

    top->addWidget(leftColumn);
    // Stretch 1 gives the chat column all width that the fixed left column leaves.
    top->addWidget(BuildGroupChat(central), 1);
    outer->addLayout(top, 1);
    // Added below the top row, so the grid spans both columns.
    outer->addWidget(BuildFilesGrid(central));

    setCentralWidget(central);

    BuildTimers();
    OpenDialog1 = Named(new TOpenDialog(this), "OpenDialog1");
    // Created but not shown here; a tray icon stays invisible until shown.
    TrayIcon1 = Named(new QSystemTrayIcon(this), "TrayIcon1");

    // Resized last, after the whole tree exists.
    resize(kFormWidth, kFormHeight);
}

QWidget* TForm1Form::BuildPanel1(QWidget* parent)
{
    // Stored in the member first because BuildPanelPeer reads Panel1 as its parent.
    Panel1 = MakePanel("Panel1", parent);
    auto* layout = new QVBoxLayout(Panel1);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout();
    LabelDiscoveryStatus = MakeLabel("LabelDiscoveryStatus", QStringLiteral("Searching for peers..."), Panel1);
    CleanPeerListButton = MakeButton("CleanPeerListButton", QStringLiteral("Clean peer list"), Panel1);
    // The stretch on the status label pushes the button to the right edge.
    header->addWidget(LabelDiscoveryStatus, 1);
    header->addWidget(CleanPeerListButton);
    layout->addLayout(header);

    PeerGrid = Named(new QTableWidget(Panel1), "PeerGrid");
    ConfigureGrid(PeerGrid,
        { QStringLiteral("Peer UID"), QStringLiteral("Peer NicName"), QStringLiteral("Peer IP:Port"),
            QStringLiteral("Active") },
        { 110, 170, 170, 70 });
    // Stretch 1 each, so whichever of PeerGrid and PanelPeer is visible takes the panel's full
    // height.
    layout->addWidget(PeerGrid, 1);

    // PeerGrid and PanelPeer take turns in the same place.
    layout->addWidget(BuildPanelPeer(), 1);
    PanelPeer->hide();
    return Panel1;
}

QWidget* TForm1Form::BuildPanelPeer()
{
    // Takes its parent from Panel1, so it must be called after BuildPanel1 has set that member.
    PanelPeer = MakePanel("PanelPeer", Panel1);
    auto* layout = new QVBoxLayout(PanelPeer);
    layout->setContentsMargins(8, 6, 8, 8);
    layout->setSpacing(6);

    auto* titleRow = new QHBoxLayout();
    // Starts empty; the address and UID labels likewise stay empty until they are filled
    // elsewhere.
    LabelPeerName = MakeLabel("LabelPeerName", QString(), PanelPeer);
    QFont nameFont = LabelPeerName->font();
    nameFont.setBold(true);
    nameFont.setPointSize(11);
    LabelPeerName->setFont(nameFont);
    LabelPeerStatus = MakeLabel("LabelPeerStatus", QStringLiteral("INACTIVE"), PanelPeer);
    LabelPeerStatus->setAlignment(Qt::AlignCenter);
    LabelPeerStatus->setMinimumWidth(80);
    // The ampersand makes Alt+C a shortcut for this button.
    BitBtn1 = MakeButton("BitBtn1", QStringLiteral("&Close"), PanelPeer);
    titleRow->addWidget(LabelPeerName, 1);
    titleRow->addWidget(LabelPeerStatus);
    titleRow->addWidget(BitBtn1);
    layout->addLayout(titleRow);

    auto* addressRow = new QHBoxLayout();
    addressRow->setSpacing(6);
    addressRow->addWidget(MakeLabel("LabelPeerIPPortCaption", QStringLiteral("Address:"), PanelPeer));
    LabelPeerIPPort = MakeLabel("LabelPeerIPPort", QString(), PanelPeer);
    addressRow->addWidget(LabelPeerIPPort, 1);
    addressRow->addWidget(MakeLabel("LabelPeerUIDCaption", QStringLiteral("UID:"), PanelPeer));
    LabelPeerUID = MakeLabel("LabelPeerUID", QString(), PanelPeer);
    addressRow->addWidget(LabelPeerUID, 1);
    layout->addLayout(addressRow);

    PeerHistory = MakeChatView("PeerHistory", PanelPeer);
    QFont historyFont(QStringLiteral("DejaVu Sans"));
    historyFont.setPixelSize(10);
    PeerHistory->setFont(historyFont);
    // Beige sets this history apart from the white group chat.
    GiveLightPage(PeerHistory, QColor(245, 245, 220)); // beige
    layout->addWidget(PeerHistory, 1);

    MemoPeerInput = Named(new QPlainTextEdit(PanelPeer), "MemoPeerInput");
    MemoPeerInput->setFixedHeight(60);
    layout->addWidget(MemoPeerInput);

    auto* buttons = new QHBoxLayout();
    ButtonPeerSend = MakeButton("ButtonPeerSend", QStringLiteral("Send Msg to Peer"), PanelPeer);
    // The caption ends with an ellipsis character, the usual sign of a button that opens a dialog.
    ButtonPeerSendFile = MakeButton("ButtonPeerSendFile", QStringLiteral("Send File to Peer\u2026"), PanelPeer);
    // Starts as VOICE MSG; the listed captions are the others it may show, so it is built wide
    // enough for Release to Cancel.
    ButtonPeerRecordVoice = MakeTurnCaptionButton("ButtonPeerRecordVoice", QStringLiteral("VOICE MSG"),
        { QStringLiteral("Release to Send"), QStringLiteral("Release to Cancel"), QStringLiteral("Record MSG") },
        PanelPeer);
    LabelPeerProgress = MakeLabel("LabelPeerProgress", QStringLiteral("p2p operations"), PanelPeer);
    LabelPeerProgress->setMinimumWidth(110);
    KeepRoomOfProgressLabel(LabelPeerProgress);
    LabelPeerProgress->hide();
    buttons->addWidget(ButtonPeerSend);
    buttons->addWidget(ButtonPeerSendFile);
    buttons->addWidget(ButtonPeerRecordVoice);
    // The label takes all width left after the three buttons, and keeps it while hidden.
    buttons->addWidget(LabelPeerProgress, 1);
    layout->addLayout(buttons);
    return PanelPeer;
}

QWidget* TForm1Form::BuildPanelSettings(QWidget* parent)
{
    PanelSettings = MakePanel("PanelSettings", parent);
    auto* layout = new QVBoxLayout(PanelSettings);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(4);

    auto* about = new QHBoxLayout();
    LabelProgramName = MakeLabel("LabelProgramName", QString(), PanelSettings);
    LabelVersion = MakeLabel("LabelVersion", QString(), PanelSettings);
    LabelUID = MakeLabel("LabelUID", QString(), PanelSettings);
    about->addWidget(LabelProgramName, 1);
    about->addWidget(LabelVersion, 1);
    about->addWidget(LabelUID, 1);
    layout->addLayout(about);

    // Three columns: captions, editors, and on the second row only, a button.
    auto* fields = new QGridLayout();
    fields->setHorizontalSpacing(6);
    fields->setVerticalSpacing(4);
    fields->addWidget(MakeLabel("LabelNicNameCaption", QStringLiteral("Nickname:"), PanelSettings), 0, 0);
    EditNicName = Named(new QLineEdit(PanelSettings), "EditNicName");
    fields->addWidget(EditNicName, 0, 1);
    fields->addWidget(MakeLabel("LabelDownloadFolderCaption", QStringLiteral("Download folder:"), PanelSettings), 1, 0);
    EditDownloadFolder = Named(new QLineEdit(PanelSettings), "EditDownloadFolder");
    fields->addWidget(EditDownloadFolder, 1, 1);
    BitBtnChangeDownloadFolder
        = MakeButton("BitBtnChangeDownloadFolder", QStringLiteral("Change Download Folder"), PanelSettings);
    fields->addWidget(BitBtnChangeDownloadFolder, 1, 2);
    // Only the editor column stretches, so the captions and the button keep their natural widths.
    fields->setColumnStretch(1, 1);
    layout->addLayout(fields);

    auto* radios = new QHBoxLayout();
    radios->setSpacing(6);
    // Items get ids 0, 1 and 2 in the order listed; the settings code works with these indexes,
    // not with the texts.
    RadioReadPort
        = MakeRadioGroup("RadioReadPort", QStringLiteral("Read Port"), { "57161", "57162", "57163" }, PanelSettings);
    RadioWritePort
        = MakeRadioGroup("RadioWritePort", QStringLiteral("Write Port"), { "57297", "57298", "57299" }, PanelSettings);
    // Five items with ids 0 to 4.
    RadioSendSpeed = MakeRadioGroup("RadioSendSpeed", QStringLiteral("Send Speed"),
        { "1: Slowest (Wi-Fi safe, old PC)", "2 ", "3 : Balanced", "4 ", "5: Fastest (may lose on old PC)" },
        PanelSettings);
    auto* ports = new QVBoxLayout();
    auto* portRow = new QHBoxLayout();
    portRow->addWidget(RadioReadPort);
    portRow->addWidget(RadioWritePort);
    ports->addLayout(portRow);
    Label2 = MakeLabel("Label2",
        QStringLiteral("N.B.: If you use a firewall or antivirus software, add permission for the "
                       "program to perform network activity on ports 57161-57163 and 57297-57299."),
        PanelSettings);
    // Wrapped, so the long note stays inside its half of the row instead of widening the panel.
    Label2->setWordWrap(true);
    ports->addWidget(Label2);
    // The stretch keeps the radio groups and the note at the top when the other side is taller.
    ports->addStretch(1);
    radios->addLayout(ports, 1);

    auto* speed = new QVBoxLayout();
    speed->addWidget(RadioSendSpeed);
    CheckDeepWork = MakeCheck("CheckDeepWork", QStringLiteral("DeepWork (mute notifications)"), PanelSettings);
    CheckAutoPlayVoice = MakeCheck("CheckAutoPlayVoice", QStringLiteral("Auto-play VOICE messages"), PanelSettings);
    speed->addWidget(CheckDeepWork);
    speed->addWidget(CheckAutoPlayVoice);
    speed->addStretch(1);
    radios->addLayout(speed, 1);
    layout->addLayout(radios);

    CheckEnableDiscovery = MakeCheck("CheckEnableDiscovery", QStringLiteral("Enable Peer Discovery"), PanelSettings);
    layout->addWidget(CheckEnableDiscovery);

    auto* crypto = new QHBoxLayout();
    CheckEncrypt = MakeCheck("CheckEncrypt", QStringLiteral("Encrypt"), PanelSettings);
    EditPassPhrase = Named(new QLineEdit(PanelSettings), "EditPassPhrase");
    EditPassPhrase->setEchoMode(QLineEdit::Password);
    EditPassPhrase->setEnabled(false); // follows CheckEncrypt, which starts unticked
    Label3 = MakeLabel("Label3", QStringLiteral("16 symbols: A-Z, a-z, 0-9"), PanelSettings);
    crypto->addWidget(CheckEncrypt);
    crypto->addWidget(EditPassPhrase, 1);
    crypto->addWidget(Label3);
    layout->addLayout(crypto);

    // The stretch pushes the note and the OK and Cancel buttons to the bottom of the panel.
    layout->addStretch(1);
    Label1 = MakeLabel("Label1", QStringLiteral("* File transfers in progress may fail."), PanelSettings);
    layout->addWidget(Label1);

    auto* actions = new QHBoxLayout();
    BitBtnApply = MakeButton("BitBtnApply", QStringLiteral("OK"), PanelSettings);
    BitBtnCancel = MakeButton("BitBtnCancel", QStringLiteral("Cancel"), PanelSettings);
    BitBtnApply->setMinimumWidth(116);
    BitBtnCancel->setMinimumWidth(116);
    actions->addWidget(BitBtnApply);
    // The stretch between the two buttons puts OK at the left edge and Cancel at the right.
    actions->addStretch(1);
    actions->addWidget(BitBtnCancel);
    layout->addLayout(actions);
    return PanelSettings;
}

QWidget* TForm1Form::BuildGroupChat(QWidget* parent)
{
    auto* column = Named(new QWidget(parent), "RightColumn");
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout();
    LabelGroupChat = MakeLabel("LabelGroupChat", QStringLiteral("GROUP CHAT:"), column);
    QFont headerFont = LabelGroupChat->font();
    headerFont.setBold(true);
    LabelGroupChat->setFont(headerFont);
    BitBtnHelp = MakeButton("BitBtnHelp", QStringLiteral("Help"), column);
    BitBtnSettings = MakeButton("BitBtnSettings", QStringLiteral("Settings"), column);
    BitBtnHelp->setMinimumWidth(78);
    BitBtnSettings->setMinimumWidth(78);
    // Aligned to the bottom so that the heading sits on the same line as the lower edge of the
    // buttons.
    header->addWidget(LabelGroupChat, 1, Qt::AlignBottom);
    header->addWidget(BitBtnHelp);
    header->addWidget(BitBtnSettings);
    layout->addLayout(header);

    Memo3 = MakeChatView("Memo3", column);
    // A bold fixed-pitch font for the group chat.
    QFont chatFont(QStringLiteral("DejaVu Sans Mono"), 9);
    chatFont.setBold(true);
    Memo3->setFont(chatFont);
    GiveLightPage(Memo3, Qt::white);
    layout->addWidget(Memo3, 1);

    MemoInput = Named(new QPlainTextEdit(column), "MemoInput");
    MemoInput->setFixedHeight(72);
    layout->addWidget(MemoInput);

    auto* buttons = new QHBoxLayout();
    BitBtnSendAll = MakeButton("BitBtnSendAll", QStringLiteral("Send Msg to ALL"), column);
    BitBtnFileAll = MakeButton("BitBtnFileAll", QStringLiteral("Send File to ALL"), column);
    // Starts as GRP VOICE MSG; its width also fits Release to Send and Record VOICE.
    ButtonGroupRecordVoice = MakeTurnCaptionButton("ButtonGroupRecordVoice", QStringLiteral("GRP VOICE MSG"),
        { QStringLiteral("Release to Send"), QStringLiteral("Record VOICE") }, column);
    // Empty and hidden at first; its room is kept like that of LabelPeerProgress.
    LabelGeneralFileProgress = MakeLabel("LabelGeneralFileProgress", QString(), column);
    LabelGeneralFileProgress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    KeepRoomOfProgressLabel(LabelGeneralFileProgress);
    LabelGeneralFileProgress->hide();
    buttons->addWidget(BitBtnSendAll);
    buttons->addWidget(BitBtnFileAll);
    buttons->addWidget(ButtonGroupRecordVoice);
    buttons->addWidget(LabelGeneralFileProgress, 1);
    layout->addLayout(buttons);
    return column;
}

QWidget* TForm1Form::BuildFilesGrid(QWidget* parent)
{
    StringGridFiles = Named(new QTableWidget(parent), "StringGridFiles");
    // The first column has no header text and is 26 pixels wide; there are nine headers and nine
    // widths, one each.
    ConfigureGrid(StringGridFiles,
        { QString(), QStringLiteral("Date/Time"), QStringLiteral("Peer"), QStringLiteral("File Name"),
            QStringLiteral("Progress"), QStringLiteral("%"), QStringLiteral("Status"), QStringLiteral("Open"),
            QStringLiteral("Open Folder") },
        { 26, 150, 130, 260, 130, 60, 100, 90, 150 });
    StringGridFiles->setFixedHeight(kFilesGridHeight);
    return StringGridFiles;
}

void TForm1Form::BuildTimers()
{
    // Intervals are in milliseconds: 2000, 500 and 400. No timeout handler is connected here.
    PeerUpdateTimer = Named(new QTimer(this), "PeerUpdateTimer");
    PeerUpdateTimer->setInterval(2000);
    // The only timer that runs from the start; the close sequence stops it.
    PeerUpdateTimer->start();

    FileProgressTimer = Named(new QTimer(this), "FileProgressTimer");
    // Stays stopped until started elsewhere, as does TimerDiscoveryAnim.
    FileProgressTimer->setInterval(500);

    TimerDiscoveryAnim = Named(new QTimer(this), "TimerDiscoveryAnim");
    TimerDiscoveryAnim->setInterval(400);
}
