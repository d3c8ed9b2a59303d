// The run log begins with "MemoLog" and the start-up lines even after the
// memo's cap has dropped them: the first blocks of the memo are copied aside
// and marked, and the run log is that copy followed by the unmarked blocks.
#include "core/RunLog.h"
#include "ui/TForm1.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>

namespace {
// A block's user state; nothing else in the status memo sets one.
constexpr int kRunLogHeadBlock = 1;

// A block's lines as the memo's plain text has them.
QStringList BlockLines(const QTextBlock& block)
{
    QString text = block.text();
    text.replace(QChar::Nbsp, QLatin1Char(' '));
    return text.split(QChar::LineSeparator);
}
} // namespace

void TForm1::KeepRunLogHead()
{
    FRunLogHeadWatch = connect(MemoLog->document(), &QTextDocument::blockCountChanged, this, [this] { TakeRunLogHead(); });
    TakeRunLogHead();
}

void TForm1::TakeRunLogHead()
{
    QTextBlock block = MemoLog->document()->begin();
    while (block.isValid() && block.userState() == kRunLogHeadBlock)
        block = block.next();
    for (; block.isValid() && FRunLogHeadBlocks < kRunLogHeadLines; block = block.next()) {
        block.setUserState(kRunLogHeadBlock);
        FRunLogHead += BlockLines(block);
        ++FRunLogHeadBlocks;
    }
    if (FRunLogHeadBlocks >= kRunLogHeadLines)
        EndRunLogHead();
}

void TForm1::EndRunLogHead()
{
    if (!FRunLogHeadWatch)
        return;
    disconnect(FRunLogHeadWatch);
    FRunLogHeadWatch = {};
    TakeRunLogHead();
}

QStringList TForm1::RunLogLines() const
{
    QStringList lines = FRunLogHead;
    for (QTextBlock block = MemoLog->document()->begin(); block.isValid(); block = block.next())
        if (block.userState() != kRunLogHeadBlock)
            lines += BlockLines(block);
    return lines;
}
