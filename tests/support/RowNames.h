#pragma once
// Names for the rows of a parameterised table, so that a failing row says
// what it proves instead of showing its bytes. A row carries a `name`:
//
//   namespace {
//   using testsupport::PrintTo; // "where GetParam() = <name>"
//   struct Row { const char* name; ... };
//   }
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, testing::ValuesIn(kRows), testsupport::RowName{});
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace testsupport {

// Text as a test name: letters, digits and '_' kept, anything else becomes '_'.
inline std::string GtestName(std::string_view text)
{
    std::string name(text);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            c = '_';
    return name;
}

template <class Row>
concept NamedRow = requires(const Row& row) { std::string_view(row.name); };

// The name generator of a table of named rows.
struct RowName {
    template <NamedRow Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const
    {
        return GtestName(info.param.name);
    }
};

// The printer of a named row. gtest looks for PrintTo in the row's own
// namespace, so bring it there with `using testsupport::PrintTo;`.
template <NamedRow Row>
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

} // namespace testsupport
