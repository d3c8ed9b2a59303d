#pragma once

#include <QMainWindow>
#include <QObject>
#include <QString>
#include <QStringList>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;
class QTableWidget;
class QTextEdit;
class QTimer;
class TRadioGroup;

// The file-open dialog as the send commands use it: Execute, then Files.
// Execute is virtual so that tests put a stub in OpenDialog1's place.
class TOpenDialog : public QObject {
    Q_OBJECT

public:
    explicit TOpenDialog(QWidget* owner);

    bool MultiSelect() const { return m_MultiSelect; }
    void SetMultiSelect(bool on) { m_MultiSelect = on; }
    QString Title() const { return m_Title; }
    void SetTitle(const QString& title) { m_Title = title; }

    // Shows the dialog modally; true when at least one file was chosen.
    virtual bool Execute();
    QStringList Files() const { return m_Files; }
    // The first chosen file, empty when none.
    QString FileName() const { return m_Files.isEmpty() ? QString() : m_Files.front(); }

protected:
    void SetFiles(const QStringList& files) { m_Files = files; }

private:
    QWidget* m_Owner;
    bool m_MultiSelect = false;
    QString m_Title;
    QStringList m_Files;
};

// The main window's controls, their captions, layout, fonts and timers; no
// behaviour. Every control is a public member whose objectName is its own name.
class TForm1Form : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int kFormWidth = 1160;
    static constexpr int kFormHeight = 720;

    explicit TForm1Form(QWidget* parent = nullptr);

    // Left column: peer grid or peer panel, both inside Panel1.
    QFrame* Panel1;
    QTableWidget* PeerGrid;
    QLabel* LabelDiscoveryStatus;
    QPushButton* CleanPeerListButton;

    QFrame* PanelPeer;
    QLabel* LabelPeerName;
    QLabel* LabelPeerStatus;
    QLabel* LabelPeerIPPort;
    QLabel* LabelPeerUID;
    QPushButton* BitBtn1;
    QTextEdit* PeerHistory;
    QPlainTextEdit* MemoPeerInput;
    QPushButton* ButtonPeerSend;
    QPushButton* ButtonPeerSendFile;
    QPushButton* ButtonPeerRecordVoice;
    QLabel* LabelPeerProgress;

    // Settings panel, shown in Panel1's place.
    QFrame* PanelSettings;
    QLabel* LabelProgramName;
    QLabel* LabelVersion;
    QLabel* LabelUID;
    QLineEdit* EditNicName;
    QLineEdit* EditDownloadFolder;
    QPushButton* BitBtnChangeDownloadFolder;
    TRadioGroup* RadioReadPort;
    TRadioGroup* RadioWritePort;
    TRadioGroup* RadioSendSpeed;
    QLabel* Label2;
    QCheckBox* CheckDeepWork;
    QCheckBox* CheckAutoPlayVoice;
    QCheckBox* CheckEnableDiscovery;
    QCheckBox* CheckEncrypt;
    QLineEdit* EditPassPhrase;
    QLabel* Label3;
    QLabel* Label1;
    QPushButton* BitBtnApply;
    QPushButton* BitBtnCancel;

    QPlainTextEdit* MemoLog;

    // Right column: group chat.
    QLabel* LabelGroupChat;
    QPushButton* BitBtnHelp;
    QPushButton* BitBtnSettings;
    QTextEdit* Memo3;
    QPlainTextEdit* MemoInput;
    QPushButton* BitBtnSendAll;
    QPushButton* BitBtnFileAll;
    QPushButton* ButtonGroupRecordVoice;
    QLabel* LabelGeneralFileProgress;

    // Bottom strip.
    QTableWidget* StringGridFiles;

    // Not visual.
    QTimer* PeerUpdateTimer;
    QTimer* FileProgressTimer;
    QTimer* TimerDiscoveryAnim;
    TOpenDialog* OpenDialog1;
    QSystemTrayIcon* TrayIcon1;

private:
    QWidget* BuildPanel1(QWidget* parent);
    QWidget* BuildPanelPeer();
    QWidget* BuildPanelSettings(QWidget* parent);
    QWidget* BuildGroupChat(QWidget* parent);
    QWidget* BuildFilesGrid(QWidget* parent);
    void BuildTimers();
};
