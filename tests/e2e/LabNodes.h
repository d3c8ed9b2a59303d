#pragma once
// The close that ends every test with nodes in the lab.
#include "support/NetLab.h"
#include "support/NodeFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// Closes the nodes the normal way, all asked at once, and checks each one:
// exit status 0, and nothing reported by a sanitizer build inside it.
inline void ExpectNodesCloseCleanly(const std::vector<std::unique_ptr<testsupport::LabNode>>& nodes)
{
    testsupport::SignalNodes(nodes);
    for (const auto& node : nodes) {
        if (!node)
            continue;
        if (node->Process().Running()) {
            EXPECT_EQ(node->Stop(), 0) << node->Profile().Nick.toStdString() << ": " << node->StderrText();
        }
        EXPECT_EQ(testsupport::SanitizerReport(node->StderrText()), "");
    }
}

// "near" (host 1, UID nearUid) and "far" (farUid), near's way out
// shaped to 1 Mbit/s, and a speed-5 file of `bytes` from near to far, under
// way on return: a link that a transfer fills.
inline testing::AssertionResult StartFillingTransfer(testsupport::NetLab& lab, const std::string& scratch,
                                                     double nearUid, double farUid,
                                                     std::size_t bytes, std::uint32_t seed,
                                                     std::vector<std::unique_ptr<testsupport::LabNode>>& nodes)
{
    using namespace std::chrono_literals;
    if (!lab.PinNeighbours() || !lab.ShapeWayOut(1, "1mbit", "64mb"))
        return testing::AssertionFailure() << "the link could not be pinned and shaped";
    const std::vector<testsupport::NodeProfile> profiles = {{QStringLiteral("near"), nearUid, false, ""},
                                                            {QStringLiteral("far"), farUid, false, ""}};
    const std::string failed = testsupport::StartNodes(lab, scratch, profiles, QVN_TEST_NODE_BINARY, nodes);
    if (!failed.empty())
        return testing::AssertionFailure() << failed;
    if (!testsupport::EveryoneListsEveryone(nodes, {nearUid, farUid}))
        return testing::AssertionFailure() << "the nodes did not list each other";
    testsupport::LabNode& node = *nodes[0];
    node.Command("speed 5");
    const std::string out = node.Folder() + "/out/";
    std::filesystem::create_directories(out);
    if (!testsupport::WriteAll(out + "filling.bin", testsupport::PatternBytes(bytes, seed)))
        return testing::AssertionFailure() << "the file could not be written";
    if (node.Command("sendfile far " + out + "filling.bin") != std::vector<std::string>{"started 1"})
        return testing::AssertionFailure() << "the send did not start";
    if (!testsupport::WaitUntil([&] { return node.SendQueue().first > 0; }, 30s, 50ms))
        return testing::AssertionFailure() << "the transfer did not start";
    return testing::AssertionSuccess();
}

} // namespace e2e
