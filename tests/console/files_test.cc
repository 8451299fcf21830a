// The console's files as built into the binary: what the browser would
// refuse or what would make the console unsafe shows here without one.
#include "console/files.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace tarvix::console {
namespace {

const File* Find(std::string_view name) {
  for (const File& file : Files()) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

std::string Text(const File& file) { return std::string(file.body); }

// Every match of the regex's first group in `text`.
std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(ConsoleFilesTest, AreSortedAndHoldThePage) {
  ASSERT_NE(Find("index.html"), nullptr);
  for (size_t i = 1; i < Files().size(); ++i) EXPECT_LT(Files()[i - 1].name, Files()[i].name);
}

TEST(ConsoleFilesTest, EveryFileThatThePageAndItsModulesNameIsThere) {
  std::vector<std::string> names =
      Matches(Text(*Find("index.html")), R"re((?:src|href)="([^"#:/][^"]*)")re");
  for (const File& file : Files()) {
    if (!file.name.ends_with(".js")) continue;
    for (const std::string& name : Matches(Text(file), R"re((?:from|import\() *'\./([^']+)')re")) {
      names.push_back(name);
    }
  }
  EXPECT_GE(names.size(), 5u);
  for (const std::string& name : names) EXPECT_NE(Find(name), nullptr) << name << " is named but not built in";
}

// The Content-Security-Policy refuses inline scripts, styles and handlers;
// device fields must never be parsed as markup or code, and the token never
// stored where it outlives the page.
TEST(ConsoleFilesTest, UseNothingThatThePolicyRefusesOrThatParsesData) {
  const std::string index = Text(*Find("index.html"));
  for (const std::string& tag : Matches(index, R"re((<script[^>]*>))re")) {
    EXPECT_NE(tag.find(" src=\""), std::string::npos) << tag;
  }
  EXPECT_EQ(Matches(index, R"re(<[^>]*\s(style|on[a-z]+)=)re"), std::vector<std::string>{});
  EXPECT_EQ(index.find("<style"), std::string::npos);
  for (const File& file : Files()) {
    if (!file.name.ends_with(".js")) continue;
    for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(",
                               "Function(", "localStorage", "sessionStorage", "document.cookie"}) {
      EXPECT_EQ(Text(file).find(banned), std::string::npos) << file.name << " uses " << banned;
    }
  }
}

TEST(ConsoleFilesTest, EveryInputHasALabel) {
  const std::string index = Text(*Find("index.html"));
  std::vector<std::string> inputs = Matches(index, R"re(<(?:input|select|textarea)[^>]*\sid="([^"]+)")re");
  EXPECT_GE(inputs.size(), 9u);
  std::vector<std::string> labels = Matches(index, R"re(<label for="([^"]+)")re");
  std::set<std::string> labelled(labels.begin(), labels.end());
  for (const std::string& id : inputs) EXPECT_TRUE(labelled.contains(id)) << id << " has no label";
}

}  // namespace
}  // namespace tarvix::console
