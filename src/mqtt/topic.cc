/*
 * Checks topic names and filters and matches a filter against a topic. Both validators run
 * ValidateText first for length and encoding, then apply their own wildcard rule. The filter check
 * and the matcher walk their strings through NextLevel, which shortens the view it is given and
 * reports whether another level follows. No state is kept between calls.
 */
#include "mqtt/topic.h"

#include "util/utf8.h"

namespace tarvix::mqtt {

namespace {

// What both topic names and filters must be: 1 to 65535 bytes of UTF-8
// without NUL.
Status ValidateText(std::string_view text) {
  if (text.empty()) return Status::InvalidArgument("invalid Topic; empty string");
  if (text.size() > 65535) return Status::InvalidArgument("invalid Topic; longer than 65535 bytes");
  for (size_t i = 0; i < text.size();) {
    // The step is a whole sequence, and a length of 0 is refused before it is added, since adding
    // it would loop forever.
    size_t n = utf8::SequenceLength(text, i);
    if (n == 0 || text[i] == '\0') {
      return Status::InvalidArgument("invalid Topic; not valid UTF-8 without NUL");
    }
    i += n;
  }
  return Status::OK();
}

// Splits off the level in front of the next "/" (or the rest).
std::string_view NextLevel(std::string_view& rest, bool& more) {
  // "a/b" gives "a", then "b" with `more` false. "a/" gives "a" with `more` still true, so the
  // empty last level is delivered too.
  size_t slash = rest.find('/');
  std::string_view level = rest.substr(0, slash);
  more = slash != std::string_view::npos;
  rest = more ? rest.substr(slash + 1) : std::string_view();
  return level;
}

}  // namespace

Status ValidateTopicName(std::string_view topic) {
  if (Status s = ValidateText(topic); !s.ok()) return s;
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return Status::InvalidArgument("invalid Topic; wildcards are not allowed in a topic name");
  }
  return Status::OK();
}

Status ValidateTopicFilter(std::string_view filter) {
  if (Status s = ValidateText(filter); !s.ok()) return s;
  std::string_view rest = filter;
  for (bool more = true; more;) {
    std::string_view level = NextLevel(rest, more);
    // "a/#" passes because its "#" comes with `more` false; "#/a" is refused here.
    if (level == "#" && more) {
      return Status::InvalidArgument("invalid Topic; multi-level wildcard must be last level");
    }
    if (level.size() > 1 && level.find_first_of("+#") != std::string_view::npos) {
      return Status::InvalidArgument("invalid Topic; a wildcard must be a whole level");
    }
  }
  return Status::OK();
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  bool filter_more = true, topic_more = true;
  while (filter_more) {
    std::string_view f = NextLevel(filter, filter_more);
    // Tested before the topic is checked for running out, so that "a/#" covers "a" itself.
    if (f == "#") return true;
    if (!topic_more) return false;
    std::string_view t = NextLevel(topic, topic_more);
    if (f != "+" && f != t) return false;
  }
  // The filter is used up: "a" does not cover "a/b", which still has a level left.
  return !topic_more;
}

}  // namespace tarvix::mqtt
