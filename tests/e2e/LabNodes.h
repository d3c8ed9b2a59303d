#pragma once
// The close that ends every test with nodes in the lab.
#include "support/NetLab.h"

#include <gtest/gtest.h>

#include <memory>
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

} // namespace e2e
