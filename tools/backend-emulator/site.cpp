// The product README and the package index.
#include "tools/backend-emulator/internal.hpp"

#ifndef VELKOR_VERSION
#define VELKOR_VERSION "0"
#endif

namespace velkor::tools::backend_emulator {

// Serves the stored README on the readme route, and on /pypi/velkor/json either the seeded index
// with its own status and type or, without a seeded body, a built-in one naming VELKOR_VERSION; a
// different path gets a JSON 404.
net::ServerReply site(Emulator::Impl& im, Call& call) {
  if (call.route == "readme") {
    net::ServerReply r;
    r.headers = {{"Content-Type", im.readme_type}};
    r.body = im.readme;
    return r;
  }
  if (call.path != "/pypi/velkor/json") return json_reply(404, Json{{"message", "Not Found"}});
  if (!im.index_body) {
    return json_reply(200, Json{{"info", {{"name", "velkor"}, {"version", VELKOR_VERSION}}},
                                {"releases", Json::object()}});
  }
  net::ServerReply r;
  r.status = im.index_status;
  r.headers = {{"Content-Type", im.index_type}};
  r.body = *im.index_body;
  return r;
}

}  // namespace velkor::tools::backend_emulator
