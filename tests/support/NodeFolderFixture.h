#pragma once
// A fresh, empty node folder for one test: the node's files go there, and the
// process-wide state starts from its defaults.
#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

class NodeFolderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qvn-node-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FFolder = std::string(pattern) + "/";
        platform::DataFolderChoice choice{FFolder, true};
        platform::ResetDataFolderForTest(&choice);
        InitUnit1Globals();
        CreateTransferLocks();
        CreateSentFilesLock();
        TakeSaveKnownPeersRequest();
    }
    void TearDown() override
    {
        platform::ResetDataFolderForTest(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(FFolder, ignored);
    }

    std::string Path(const std::string& name) const { return FFolder + name; }
    QByteArray ReadBytes(const std::string& name) const
    {
        QFile file(QString::fromStdString(Path(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void WriteBytes(const std::string& name, const QByteArray& bytes) const
    {
        QFile file(QString::fromStdString(Path(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    std::string FFolder;
};

} // namespace testsupport
