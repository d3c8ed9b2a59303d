/*
 * Gives each test its own scratch folder as the node's data folder in SetUp, then puts the default
 * data folder back in TearDown; helpers read and write files by name inside it.
 */
#pragma once
// A fresh, empty node folder for one test: the node's files go there, and the
// process-wide state starts from its defaults.
#include "core/Globals.h"
#include "core/KnownPeers.h"
#include "platform/Folders.h"
#include "support/NodeFiles.h"
#include "support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <memory>
#include <string>

namespace testsupport {

class NodeFolderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        FScratch = std::make_unique<ScratchFolder>("qvn-node");
        // A fatal assertion here ends SetUp early, so the data folder and globals are left
        // untouched and the test body is skipped.
        ASSERT_FALSE(FScratch->Path().empty());
        FFolder = *FScratch / "";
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
        FScratch.reset();
    }

    // Plain concatenation, so FFolder must already end in a separator for names to land inside the
    // folder.
    std::string Path(const std::string& name) const { return FFolder + name; }
    QByteArray ReadBytes(const std::string& name) const { return ReadAll(Path(name)); }
    void WriteBytes(const std::string& name, const QByteArray& bytes) const
    {
        ASSERT_TRUE(WriteAll(Path(name), bytes));
    }

    std::string FFolder;

private:
    std::unique_ptr<ScratchFolder> FScratch;
};

} // namespace testsupport
