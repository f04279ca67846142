// The operator's list of environment variables (docs/node.md) names every variable of the node's
// table, in its order, with the same default; --help shows every one of them.

#include <NodeEnvironment.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Reads the Markdown table into name and default pairs and compares them with node_env::TABLE by
// position, then looks for the same entries in the help text. The sizes are asserted equal before
// the loop, since one index runs over both lists.
struct DocRow {
  std::string name, fallback;
};

// The rows of the table that follows the "| Variable | Default | Meaning |" header.
std::vector<DocRow> documentedVariables() {
  std::ifstream in(std::string(VARNHOLT_SOURCE_DIR) + "/docs/node.md");
  std::vector<DocRow> rows;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("| Variable | Default | Meaning |", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside || line.rfind("|---", 0) == 0) continue;
    // The first line without a backticked name ends the table, so later tables are not read.
    if (line.rfind("| `", 0) != 0) break;
    // `from` is a copy, so a call may pass `next` as both arguments. For "| `A` | `1` |", the
    // first cell runs from 2 to 5 and sets `next` to 7; the second gives " `1`", trimmed to "1".
    auto cell = [&](size_t from, size_t& next) {
      size_t end = line.find(" |", from);
      next = end + 2;
      std::string text = line.substr(from, end - from);
      while (!text.empty() && text.front() == ' ') text.erase(text.begin());
      if (text.size() >= 2 && text.front() == '`' && text.back() == '`')
        text = text.substr(1, text.size() - 2);
      return text;
    };
    size_t next = 2;
    DocRow row;
    row.name = cell(next, next);
    row.fallback = cell(next, next);
    rows.push_back(row);
  }
  return rows;
}

TEST(NodeEnvironment, theOperatorsListIsTheTable) {
  std::vector<DocRow> doc = documentedVariables();
  ASSERT_EQ(doc.size(), std::size(node_env::TABLE));
  for (size_t i = 0; i < doc.size(); i++) {
    const node_env::Variable& v = *node_env::TABLE[i];
    SCOPED_TRACE(v.name);
    EXPECT_EQ(doc[i].name, v.name);
    // A variable without a default has an empty cell in the document.
    EXPECT_EQ(doc[i].fallback, v.fallback != nullptr ? v.fallback : "");
  }
}

TEST(NodeEnvironment, helpNamesEveryVariableAndItsDefault) {
  char help[4096];
  size_t n = node_env::writeHelp(help, sizeof(help));
  ASSERT_LT(n, sizeof(help) - 1); // nothing cut
  std::string text(help, n);
  for (const node_env::Variable* v : node_env::TABLE) {
    SCOPED_TRACE(v->name);
    // The spaces around the name keep it from matching inside a longer name.
    EXPECT_NE(text.find(std::string("  ") + v->name + " "), std::string::npos);
    EXPECT_NE(text.find(v->help), std::string::npos);
    if (v->fallback != nullptr) {
      EXPECT_NE(text.find(std::string("(default ") + v->fallback + ")"), std::string::npos);
    }
  }
}

} // namespace
