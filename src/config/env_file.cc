#include "config/env_file.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarvix::config {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '.';
}

// Only upper-case names can be expanded.
bool IsExpandableChar(char c) { return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_'; }

std::string TrimBlanks(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return std::string(s.substr(begin, end - begin));
}

// Inside double quotes: \n and \r become the control characters, \$ stays for
// the expansion step to turn into a literal '$', and any other backslash is
// dropped in favour of the character it precedes.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char next = s[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '$': out += "\\$"; break;
      default: out += next; break;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view content) {
    // A CR LF pair counts as one line feed.
    text_.reserve(content.size());
    for (size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
      text_ += content[i];
    }
  }

  Result<std::vector<EnvEntry>> Run() {
    while (NextStatement()) {
      std::string name;
      Status status = ReadName(&name);
      if (!status.ok()) return status;
      while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
      std::string value;
      status = ReadValue(&value);
      if (!status.ok()) return status;
      // A NUL cannot be stored in the environment; rather than cut the value
      // short, the file is refused.
      if (value.find('\0') != std::string::npos) return Malformed("value holds a NUL byte");
      Record(std::move(name), std::move(value));
    }
    return std::move(entries_);
  }

 private:
  // Skips blanks, empty lines and comment lines; false at the end of the text.
  bool NextStatement() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (IsBlank(c) || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        size_t eol = text_.find('\n', pos_);
        pos_ = eol == std::string::npos ? text_.size() : eol;
      } else {
        return true;
      }
    }
    return false;
  }

  Status ReadName(std::string* name) {
    constexpr std::string_view kExport = "export";
    if (std::string_view(text_).substr(pos_, kExport.size()) == kExport &&
        pos_ + kExport.size() < text_.size() && IsBlank(text_[pos_ + kExport.size()])) {
      pos_ += kExport.size();
      while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    }
    size_t begin = pos_;
    for (; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (c == '=' || c == ':') {
        *name = TrimBlanks(std::string_view(text_).substr(begin, pos_ - begin));
        if (name->empty()) return Malformed("missing name before separator");
        ++pos_;
        return Status::OK();
      }
      if (c == '\n') return Malformed("missing '=' after name");
      if (!IsNameChar(c) && !IsBlank(c)) return Malformed("unexpected character in name");
    }
    return Malformed("missing '=' after name");
  }

  Status ReadValue(std::string* value) {
    if (pos_ == text_.size()) return Status::OK();
    char quote = text_[pos_];
    if (quote == '\'' || quote == '"') {
      size_t close = pos_ + 1;
      while (close < text_.size() && (text_[close] != quote || text_[close - 1] == '\\')) ++close;
      if (close == text_.size()) return Malformed("unterminated quoted value");
      std::string_view inner = std::string_view(text_).substr(pos_ + 1, close - pos_ - 1);
      if (quote == '\'') {
        *value = std::string(inner);
      } else if (!Expand(Unescape(inner), value)) {
        return Malformed(kTooLong);
      }
      pos_ = close + 1;
      return Status::OK();
    }
    size_t eol = text_.find_first_of("\n\r", pos_);
    if (eol == std::string::npos) eol = text_.size();
    std::string_view line = std::string_view(text_).substr(pos_, eol - pos_);
    // The last '#' that follows a blank starts a comment.
    for (size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && IsBlank(line[i - 1])) {
        line = line.substr(0, i);
        break;
      }
    }
    if (!Expand(TrimBlanks(line), value)) return Malformed(kTooLong);
    pos_ = eol;
    return Status::OK();
  }

  // Replaces $NAME and ${NAME} with the value an earlier statement gave NAME
  // (nothing if none did). \$ is a literal '$', "$(" drops its '$', and any
  // other '$' is kept. False when the file's expansions together would
  // produce more than kMaxExpanded bytes: values that each repeat the one
  // before grow exponentially, and a few hundred bytes could exhaust memory.
  bool Expand(std::string_view s, std::string* value) {
    std::string& out = *value;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
        out += '$';
        i += 2;
        continue;
      }
      if (s[i] != '$') {
        out += s[i++];
        continue;
      }
      bool braced = i + 1 < s.size() && s[i + 1] == '{';
      size_t begin = i + (braced ? 2 : 1);
      size_t end = begin;
      while (end < s.size() && IsExpandableChar(s[end])) ++end;
      bool closed = !braced || (end < s.size() && s[end] == '}');
      if (end > begin && closed) {
        std::string_view found = Lookup(s.substr(begin, end - begin));
        expanded_ += found.size();
        if (expanded_ > kMaxExpanded) return false;
        out += found;
        i = end + (braced ? 1 : 0);
      } else {
        if (!(i + 1 < s.size() && s[i + 1] == '(')) out += '$';
        ++i;
      }
    }
    return true;
  }

  std::string_view Lookup(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? std::string_view() : std::string_view(entries_[it->second].value);
  }

  void Record(std::string name, std::string value) {
    auto [it, added] = index_.try_emplace(name, entries_.size());
    if (added) {
      entries_.push_back({std::move(name), std::move(value)});
    } else {
      entries_[it->second].value = std::move(value);
    }
  }

  Status Malformed(std::string_view what) const {
    size_t line = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) line += text_[i] == '\n';
    return Status::InvalidArgument(".env line " + std::to_string(line) + ": " + std::string(what));
  }

  static constexpr size_t kMaxExpanded = 1 << 20;
  static constexpr std::string_view kTooLong = "expanded values exceed 1 MiB";

  std::string text_;
  size_t pos_ = 0;
  size_t expanded_ = 0;  // bytes produced by expansions so far
  std::vector<EnvEntry> entries_;
  std::unordered_map<std::string, size_t> index_;  // name -> position in entries_
};

}  // namespace

Result<std::vector<EnvEntry>> ParseEnvFile(std::string_view content) { return Parser(content).Run(); }

}  // namespace tarvix::config
