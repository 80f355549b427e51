// The three model proxies: the request's shape is checked, then the lane that fits it answers
// with its next step. The record's `model` member says what was matched.
#include <cmath>

#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

namespace {

net::ServerReply failure(int status, const std::string& text) {
  return json_reply(status, Json{{"success", false}, {"payload", text}});
}

// Returns a pointer into the emulator's own lane list, so the counters model_proxy raises through
// it are the stored ones. Null means no lane has that id.
ModelLane* find_lane(Emulator::Impl& im, const std::string& id) {
  for (auto& l : im.model_lanes) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

// The backend takes each answered call's cost off the caller's balance, as /usage then shows;
// an account without a billing document has no balance to lower.
void charge(Emulator::Impl& im, const std::string& uid, const std::optional<Json>& billing,
            Json& model_record) {
  if (uid.empty() || !billing || !billing->is_object() || !billing->contains("cost")) return;
  const Json& cost = (*billing)["cost"];
  // The type test comes first because reading a non-number as a double would throw. A zero,
  // negative, infinite or NaN cost leaves the balance as it is, and the record then gets no
  // `charged` member.
  if (!cost.is_number() || !std::isfinite(cost.get<double>()) || cost.get<double>() <= 0) return;
  const auto docs = im.documents.find(im.project);
  if (docs == im.documents.end() || !docs->second.count("billing/" + uid)) return;
  set_balance(im, uid, balance_of(im, uid) - cost.get<double>());
  model_record["charged"] = cost;
}

}  // namespace

std::optional<net::ServerReply> model_proxy(Emulator::Impl& im, const std::string& id, Call& call) {
  if (id != "openai_proxy" && id != "generic_proxy" && id != "gemini_proxy") return std::nullopt;
  const Json& payload = call.record["payload"];
  ModelRequest req = describe_model_request(id, payload);
  auto errors = check_model_request(im, id, payload);
  Json shape_errors = Json::array();
  for (const auto& e : errors) shape_errors.push_back(e);
  Json model = {
      {"proxy", id},     {"kind", req.kind},       {"format", req.format},        {"lane", nullptr},
      {"step", nullptr}, {"response_id", nullptr}, {"shape_errors", shape_errors}};
  // `model` is captured by reference and copied into the call record only here, so a return past
  // this point has to go through `finish` or the record loses its lane, step and errors.
  auto finish = [&](net::ServerReply reply) {
    call.record["model"] = model;
    return reply;
  };
  // Shape errors are in the record in both modes; only with `shape_reject` do they end the call,
  // with the first one as text. No lane has been picked yet, so the script doesn't advance.
  if (!errors.empty() && im.shape_reject)
    return finish(failure(400, "Malformed " + id + " request: " + errors.front()));

  ModelLane* lane = nullptr;
  // A follow-up stays on the lane that gave the earlier response, without testing its match again.
  // If that lane has run out the call fails instead of moving to another; an unknown response id
  // falls through to the search below.
  if (id == "openai_proxy" && !req.previous_response_id.empty()) {
    auto it = im.openai_responses.find(req.previous_response_id);
    if (it != im.openai_responses.end()) lane = find_lane(im, it->second.lane);
    if (lane && !lane->has_step())
      return finish(failure(500, "Model script lane " + lane->id + " is exhausted"));
  }
  if (!lane) {
    // List order decides: the first lane that still has a step and matches wins, so a later lane
    // takes over once an earlier one is exhausted.
    for (auto& l : im.model_lanes) {
      if (l.has_step() && lane_matches(l, req)) {
        lane = &l;
        break;
      }
    }
  }
  if (!lane) return finish(failure(500, "No scripted model reply for this request"));
  std::size_t index = lane->step_index();
  const Json step = lane->steps[index];
  model["lane"] = lane->id;
  model["step"] = index;
  ++lane->served;
  int times = step.value("times", 1);
  // With `times` 2 the first answer makes `step_used` 1 and the lane stays; the second makes it 2,
  // so `position` moves on and the count restarts. With `times` 0 the step is served without end.
  if (lane->position < lane->steps.size() && times != 0 && ++lane->step_used >= times) {
    ++lane->position;
    lane->step_used = 0;
  }
  std::optional<Json> billed;
  auto reply = render_model_step(im, req, *lane, step, model, billed);
  charge(im, call.record.value("bearer_user", ""), billed, model);
  return finish(std::move(reply));
}

}  // namespace velkor::tools::backend_emulator
