/*
 * Tests the ranked critical sections and the process-wide globals. The fixture sends lock-order
 * violation messages into FViolations and builds one lock for each rank. Its cases show which
 * nestings pass, which are reported exactly once, that a null lock is reported and not held, and
 * that held locks are counted per thread. The other tests check the defaults that InitUnit1Globals
 * sets, that the three transfer locks are created and freed as a set, and the fixed-width UTF-16
 * field helpers.
 */
#include "core/Globals.h"
#include "core/Locks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class LockOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handler captures this. TearDown puts a null handler back, so nothing writes into a
        // fixture that has been destroyed.
        SetLockOrderViolationHandler([this](const std::string& what) { FViolations.push_back(what); });
    }
    void TearDown() override { SetLockOrderViolationHandler(nullptr); }
    std::vector<std::string> FViolations;

    // The cases below show the order. Incoming and Send may hold Peers, MessageLog or Settings.
    // Peers may not be held around Incoming, and Settings may not be held around Peers. SentFiles
    // nests only with itself.
    TCriticalSection Incoming{LockRank::Incoming, "incoming"};
    TCriticalSection Send{LockRank::Send, "send"};
    TCriticalSection MessageLog{LockRank::MessageLog, "messagelog"};
    TCriticalSection SentFiles{LockRank::SentFiles, "sentfiles"};
    TCriticalSection Peers{LockRank::Peers, "peers"};
    TCriticalSection Settings{LockRank::Settings, "settings"};
};

TEST_F(LockOrder, NestingsTheOrderAllows)
{
    struct Case {
        TCriticalSection* outer;
        TCriticalSection* inner;
    } cases[] = {
        {&Incoming, &Peers}, {&Send, &MessageLog}, {&Incoming, &Settings}, {&Send, &Peers},
        {&Peers, &Peers},    // re-entry
        {&SentFiles, &SentFiles},
    };
    // The guards end at the close of each iteration, inner first, so the held count returns to
    // zero before the next case.
    for (const Case& c : cases) {
        CriticalSectionGuard outer(c.outer);
        CriticalSectionGuard inner(c.inner);
    }
    EXPECT_TRUE(FViolations.empty()) << FViolations.front();
    EXPECT_EQ(HeldLockCount(), 0);
}

TEST_F(LockOrder, NestingsAgainstTheOrderAreReported)
{
    struct Case {
        const char* name;
        TCriticalSection* outer;
        TCriticalSection* inner;
    } cases[] = {
        {"peers is innermost", &Peers, &Incoming},
        {"settings is innermost", &Settings, &Peers},
        {"message log before send", &MessageLog, &Send},
        {"sent files alone (outer)", &SentFiles, &Peers},
        {"sent files alone (inner)", &Incoming, &SentFiles},
    };
    for (const Case& c : cases) {
        // The list is cleared for each case, so every wrong nesting must produce exactly one
        // report.
        FViolations.clear();
        {
            CriticalSectionGuard outer(c.outer);
            CriticalSectionGuard inner(c.inner);
        }
        EXPECT_EQ(FViolations.size(), 1u) << c.name;
    }
}

TEST_F(LockOrder, ANullLockIsReportedAndNotEntered)
{
    {
        // A guard on a null lock is reported as a violation and adds nothing to the held count.
        CriticalSectionGuard guard(nullptr);
    }
    EXPECT_EQ(FViolations.size(), 1u);
    EXPECT_EQ(HeldLockCount(), 0);
}

TEST_F(LockOrder, HeldLocksAreTrackedPerThread)
{
    CriticalSectionGuard peers(&Peers);
    // The other thread holds nothing. Taking Incoming there is not checked against the Peers lock
    // held here, and each thread counts only its own lock.
    std::thread other([this] {
        // This thread holds nothing, so taking incoming is fine here.
        CriticalSectionGuard incoming(&Incoming);
        EXPECT_EQ(HeldLockCount(), 1);
    });
    other.join();
    EXPECT_TRUE(FViolations.empty());
    EXPECT_EQ(HeldLockCount(), 1);
}

TEST(ProcessState, DefaultsBeforeTheApplicationStarts)
{
    // InitUnit1Globals fills g_AppSettings with its defaults, sets the message log path and
    // creates the message-log and settings locks.
    InitUnit1Globals();
    EXPECT_EQ(g_AppSettings.ReadPort, 57161);
    EXPECT_EQ(g_AppSettings.WritePort, 57297);
    EXPECT_EQ(g_AppSettings.Discovery, 1);
    EXPECT_EQ(g_AppSettings.SendSpeed, 3);
    EXPECT_EQ(g_AppSettings.Uid, 0.0);
    EXPECT_EQ(g_AppSettings.VersionMajor, 1);
    EXPECT_EQ(g_AppSettings.VersionMinor, 1);
    EXPECT_EQ(g_AppSettings.VersionBuild, 12);
    EXPECT_TRUE(FieldText(g_AppSettings.NickName).isEmpty());
    EXPECT_EQ(FieldText(g_AppSettings.ProgramName), QStringLiteral("Quilvane Node"));
    EXPECT_TRUE(FieldText(g_AppSettings.DownloadFolder).endsWith(QStringLiteral("/QVDownloads")));
    EXPECT_TRUE(g_MessageLogPath.endsWith(QStringLiteral("/MessageLog.txt")));
    EXPECT_NE(g_MessageLogLock, nullptr);
    EXPECT_NE(g_SettingsLock, nullptr);
}

TEST(ProcessState, TransferLocksAreMadeAndFreedInPairs)
{
    // Create and free work as a set: all three transfer locks are made, and all three are set back
    // to null.
    CreateTransferLocks();
    EXPECT_NE(g_SendLock, nullptr);
    EXPECT_NE(g_IncomingLock, nullptr);
    EXPECT_NE(g_PeersLock, nullptr);
    FreeTransferLocks();
    EXPECT_EQ(g_SendLock, nullptr);
    EXPECT_EQ(g_IncomingLock, nullptr);
    EXPECT_EQ(g_PeersLock, nullptr);
}

TEST(FieldText, FixedWidthFieldsStayTerminated)
{
    // The field holds five UTF-16 units. An eight-character text is cut to four, so the last unit
    // stays NUL.
    char16_t field[5] = {u'x', u'x', u'x', u'x', u'x'};
    SetFieldText(field, QStringLiteral("abcdefgh"));
    EXPECT_EQ(FieldText(field), QStringLiteral("abcd"));
    EXPECT_EQ(field[4], u'\0');
    // A shorter text clears the rest of the field, so stale characters from the earlier text do
    // not remain.
    SetFieldText(field, QStringLiteral("ab"));
    EXPECT_EQ(field[2], u'\0');
    EXPECT_EQ(field[3], u'\0');
    const char16_t full[3] = {u'a', u'b', u'c'}; // no NUL: the whole width is the text
    // With no NUL in it, all three units of the array are read as text.
    EXPECT_EQ(FieldText(full), QStringLiteral("abc"));
}

} // namespace
