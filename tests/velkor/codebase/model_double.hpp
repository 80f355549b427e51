#pragma once
// A stand-in for the model call of the summaries: records each call and answers from a script,
// optionally holding calls at a gate until the test opens it.

#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "velkor/codebase/summarise_codebase.hpp"

namespace velkor::summarise_codebase::testing {

namespace rt = platform::runtime;

struct ModelDouble {
  struct Call {
    std::string prompt;
    std::string format;  // the response format's name, "" without one
    std::size_t models = 0;
  };
  using Answer = std::function<std::vector<Json>(const Call&)>;

  std::vector<Call> calls;
  Answer answer = [](const Call&) { return std::vector<Json>{}; };
  rt::Event* gate = nullptr;
  int in_flight = 0;
  int max_in_flight = 0;
  int cancelled = 0;

  detail::ScopedModelCaller install() {
    return detail::ScopedModelCaller([this](const ai::llm::ModelList& models, std::string prompt,
                                            ai::model_call::ModelParams params) {
      std::string format;
      if (params.response_format && *params.response_format)
        format = std::string((*params.response_format)->name());
      return serve(this, Call{std::move(prompt), std::move(format), models.size()});
    });
  }

 private:
  static rt::Async<std::vector<Json>> serve(ModelDouble* self, Call call) {
    self->calls.push_back(call);
    ++self->in_flight;
    self->max_in_flight = std::max(self->max_in_flight, self->in_flight);
    struct Leave {
      ModelDouble* self;
      ~Leave() { --self->in_flight; }
    } leave{self};
    try {
      if (self->gate) co_await self->gate->wait();
      co_await rt::sleep(0);
    } catch (const rt::Cancelled&) {
      ++self->cancelled;
      throw;
    }
    co_return self->answer(call);
  }
};

// The relative paths of a batch prompt's files, in prompt order.
inline std::vector<std::string> batch_paths(const std::string& prompt) {
  static const std::string banner = "=============\nFILE CONTENTS\n=============\n\n";
  std::vector<std::string> out;
  auto pos = prompt.find(banner);
  if (pos == std::string::npos) return out;
  pos += banner.size();
  for (;;) {
    const auto fence = prompt.find("\n```\n", pos);
    if (fence == std::string::npos) break;
    out.push_back(prompt.substr(pos, fence - pos));
    const auto end = prompt.find("\n```\n\n", fence + 5);
    if (end == std::string::npos) break;
    pos = end + 6;
  }
  return out;
}

// The path after "Filepath: " in a single-file prompt.
inline std::string single_path(const std::string& prompt) {
  const auto at = prompt.find("\n```\n\nFilepath: ");
  if (at == std::string::npos) return {};
  const auto start = at + 16;
  return prompt.substr(start, prompt.find('\n', start) - start);
}

inline Json summary_for(const std::string& path) {
  return Json{{"summary", "Summary of " + path},
              {"short_summary", "Short " + path},
              {"dependencies", Json::array()},
              {"functions", Json::array()},
              {"filepath", path}};
}

// Answers every batch with one record per file and every single file with its record.
inline std::vector<Json> answer_all(const ModelDouble::Call& call) {
  if (call.format == "Summaries") {
    Json list = Json::array();
    for (const auto& p : batch_paths(call.prompt)) list.push_back(summary_for(p));
    return {Json{{"summaries", list}}};
  }
  if (call.format == "FileSummaryModel") {
    Json record = summary_for(single_path(call.prompt));
    record.erase("filepath");
    return {record};
  }
  return {Json("chunk summary")};
}

}  // namespace velkor::summarise_codebase::testing
