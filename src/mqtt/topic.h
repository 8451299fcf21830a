// Topic names and topic filters: the checks made before anything is sent, so
// that the broker never sees a name or filter it would close the connection
// over, and the wildcard match that routes inbound messages. Pure
// functions, safe from any thread; the Status results are the caller's.
#ifndef TARVIX_MQTT_TOPIC_H_
#define TARVIX_MQTT_TOPIC_H_

#include <string_view>

#include "util/status.h"

namespace tarvix::mqtt {

// A topic name for PUBLISH: non-empty, no wildcards.
Status ValidateTopicName(std::string_view topic);

// A topic filter for SUBSCRIBE: non-empty, "+" and "#" only as whole levels,
// "#" only as the last level.
Status ValidateTopicFilter(std::string_view filter);

// Whether `filter` covers `topic`: "+" stands for one level and a final "#"
// for the parent level and every level below it. Wildcards at the start of a
// filter do not cover topics that begin with "$".
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace tarvix::mqtt

#endif  // TARVIX_MQTT_TOPIC_H_
