// The document store: typed-value documents in memory, per project, with the least access rules
// that catch a wrong token. No listing, queries, preconditions or transforms.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/text.hpp"
#include "tools/backend-emulator/internal.hpp"

namespace velkor::tools::backend_emulator {

namespace {

// Serves document requests from an in-memory store keyed by project and then path, and gives the
// function handlers access to user balances. documents() splits the path, resolves the bearer
// user, checks the query and the access rules, then reads, erases or hands over to write_request.
// Field values pass valid_fields, which also normalises them, before write_document stores them;
// write_document itself checks nothing. Refusals made here share one JSON error shape.
net::ServerReply store_error(int code, const std::string& message, const char* status) {
  return json_reply(code,
                    Json{{"error", {{"code", code}, {"message", message}, {"status", status}}}});
}

// Checks one typed value, an object whose single key names its type, and may rewrite it in place.
// Maps and arrays recurse, so one bad nested value refuses the whole; parts visited earlier may
// already be rewritten by then.
bool valid_value(Json& v) {
  if (!v.is_object() || v.size() != 1) return false;
  const std::string k = v.begin().key();
  Json& x = v.begin().value();
  if (k == "stringValue" || k == "timestampValue" || k == "bytesValue" || k == "referenceValue")
    return x.is_string();
  if (k == "booleanValue") return x.is_boolean();
  if (k == "nullValue") return x.is_null() || x == "NULL_VALUE";
  if (k == "doubleValue")
    return x.is_number() || (x.is_string() && (x == "NaN" || x == "Infinity" || x == "-Infinity"));
  if (k == "integerValue") {
    // A JSON number such as 7 is stored as the string "7", the form in which balance_of reads
    // integerValue.
    if (x.is_number_integer()) {
      x = std::to_string(x.get<std::int64_t>());
      return true;
    }
    if (!x.is_string()) return false;
    try {
      std::size_t used = 0;
      std::string s = x.get<std::string>();
      // stoll stops at the first character it cannot use, so "12x" gives used 2 against size 3 and
      // is refused; empty or out-of-range text throws into the catch. Writing n back turns "007"
      // into "7".
      long long n = std::stoll(s, &used);
      if (used != s.size()) return false;
      x = std::to_string(n);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  if (k == "geoPointValue")
    return x.is_object() && x.contains("latitude") && x.contains("longitude");
  if (k == "mapValue") {
    if (!x.is_object()) return false;
    if (!x.contains("fields")) return x.empty();
    return x.size() == 1 && valid_fields(x["fields"]);
  }
  if (k == "arrayValue") {
    if (!x.is_object()) return false;
    if (!x.contains("values")) return x.empty();
    if (x.size() != 1 || !x["values"].is_array()) return false;
    for (auto& e : x["values"]) {
      if (!valid_value(e)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

Json document_json(const std::string& project, const std::string& path, const Document& d) {
  // substr(4) drops the leading "/v1/", so the name starts with projects/.
  Json j = {{"name", document_base(project).substr(4) + "/" + path}};
  if (!d.fields.empty()) j["fields"] = d.fields;
  j["createTime"] = d.create_time;
  j["updateTime"] = d.update_time;
  return j;
}

namespace {

// An empty list, which a request for the bare documents root gives, is refused as well.
bool valid_segments(const std::vector<std::string>& segs) {
  for (const auto& s : segs) {
    if (s.empty() || s == "." || s == "..") return false;
  }
  return !segs.empty();
}

// users/{uid} and billing/{uid} for their user; debit transactions of the user; feedback by anyone
// signed in.
bool allowed(const std::string& method, const std::vector<std::string>& segs,
             const std::string& uid) {
  if (segs.size() != 2) return false;
  const auto& coll = segs[0];
  const auto& id = segs[1];
  if (coll == "users" || coll == "billing") return id == uid;
  // The closing underscore keeps user u1 from matching debit_u12_x. Reading or changing a
  // transaction by request is refused even for its own user.
  if (coll == "transactions") return method == "POST" && id.starts_with("debit_" + uid + "_");
  if (coll == "feedback") return method == "POST";
  return false;
}

}  // namespace

bool valid_fields(Json& fields) {
  if (!fields.is_object()) return false;
  for (auto& [k, v] : fields.items()) {
    if (k.empty() || !valid_value(v)) return false;
  }
  return true;
}

std::string document_base(const std::string& project) {
  return "/v1/projects/" + project + "/databases/(default)/documents";
}

// Replaces the whole field set, creating the document if missing. try_emplace leaves an existing
// entry alone, so create_time survives a rewrite, while a new document gets one instant for both
// times. The result refers to the stored entry, not a copy.
Document& write_document(Emulator::Impl& im, const std::string& project, const std::string& path,
                         Json fields) {
  auto& docs = im.documents[project];
  std::string now = rfc3339_now();
  auto [it, created] = docs.try_emplace(path);
  if (created) it->second.create_time = now;
  it->second.fields = std::move(fields);
  it->second.update_time = now;
  return it->second;
}

// Gives 0 for a missing project, document or balance, and for a doubleValue held as text such as
// "NaN". An integerValue of "25" gives 25.0; stod has no guard here, so the text must be numeric,
// as valid_value leaves it.
double balance_of(const Emulator::Impl& im, const std::string& uid) {
  auto p = im.documents.find(im.project);
  if (p == im.documents.end()) return 0;
  auto d = p->second.find("billing/" + uid);
  if (d == p->second.end() || !d->second.fields.contains("balance")) return 0;
  const Json& b = d->second.fields["balance"];
  if (b.contains("doubleValue") && b["doubleValue"].is_number())
    return b["doubleValue"].get<double>();
  if (b.contains("integerValue")) return std::stod(b["integerValue"].get<std::string>());
  return 0;
}

// Starts from the stored fields because write_document replaces all of them; otherwise a balance
// change would drop the card ids that has_card reads from the same document.
void set_balance(Emulator::Impl& im, const std::string& uid, double balance) {
  auto& docs = im.documents[im.project];
  Json fields = Json::object();
  auto d = docs.find("billing/" + uid);
  if (d != docs.end()) fields = d->second.fields;
  fields["balance"] = Json{{"doubleValue", balance}};
  write_document(im, im.project, "billing/" + uid, std::move(fields));
}

namespace {

struct DocumentPath {
  std::string project;
  std::vector<std::string> segs;  // decoded; an odd count names a collection
};

// /v1/projects/{project}/databases/(default)/documents/...; nothing for any other shape.
std::optional<DocumentPath> split_document_path(const std::string& call_path) {
  // 13 is the length of "/v1/projects/"; substr throws on a shorter path, so the caller must have
  // matched that prefix.
  std::string rest = call_path.substr(13);
  auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  DocumentPath out;
  out.project = rest.substr(0, slash);
  rest = rest.substr(slash);
  std::string prefix;
  for (const char* p : {"/databases/(default)/documents", "/databases/%28default%29/documents"}) {
    if (rest.starts_with(p)) prefix = p;
  }
  if (prefix.empty() || out.project.empty()) return std::nullopt;
  rest = rest.substr(prefix.size());
  if (rest.starts_with("/")) {
    // Splitting before decoding keeps an encoded slash from changing the segment count, which
    // decides between collection and document.
    for (auto& s : platform::text::split(rest.substr(1), "/"))
      out.segs.push_back(net::unquote_plus(s));
  }
  return out;
}

struct DocumentQuery {
  std::vector<std::string> mask;           // PATCH's updateMask.fieldPaths
  std::optional<std::string> document_id;  // POST's documentId
};

// The query parameters the method allows; the refusal of the first other one.
std::optional<net::ServerReply> read_document_query(const Call& call, const std::string& method,
                                                    DocumentQuery& out) {
  // Repeated mask parameters add up, while a repeated documentId keeps the last. GET and DELETE
  // accept neither, so one parameter is enough to refuse them.
  for (const auto& [k, v] : call.query) {
    if (k == "updateMask.fieldPaths" && method == "PATCH") {
      out.mask.push_back(v);
    } else if (k == "documentId" && method == "POST") {
      out.document_id = v;
    } else {
      return store_error(400, "Invalid query parameter: " + k, "INVALID_ARGUMENT");
    }
  }
  return std::nullopt;
}

// POST (create) or PATCH (replace, or with a mask update those fields) of the document at `path`.
net::ServerReply write_request(Emulator::Impl& im, const Call& call, const std::string& project,
                               const std::string& path, const std::vector<std::string>& mask) {
  const std::string& method = call.req.method;
  auto& docs = im.documents[project];
  auto found = docs.find(path);
  auto body = parse_json(call.req.body);
  if (!body || !body->is_object() || body->size() > 1 ||
      (body->size() == 1 && !body->contains("fields"))) {
    return store_error(400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
  }
  Json fields = body->value("fields", Json::object());
  if (!valid_fields(fields))
    return store_error(400, "Invalid value in fields.", "INVALID_ARGUMENT");
  // PATCH skips this check and so creates a missing document as well as changing an existing one.
  if (method == "POST" && found != docs.end()) {
    return store_error(409,
                       "Document already exists: " + document_base(project).substr(4) + "/" + path,
                       "ALREADY_EXISTS");
  }
  Json result = fields;
  if (method == "PATCH" && !mask.empty()) {
    result = found != docs.end() ? found->second.fields : Json::object();
    // With {a:1, b:2} stored, a body of {a:5, c:9} and the mask a, b, the result is {a:5}: b is
    // erased because the body lacks it, c is ignored because the mask lacks it. An entry is
    // matched as a whole top-level key, dots included.
    for (const auto& f : mask) {
      if (fields.contains(f)) {
        result[f] = fields[f];
      } else {
        result.erase(f);
      }
    }
  }
  return json_reply(
      200, document_json(project, path, write_document(im, project, path, std::move(result))));
}

}  // namespace

// The order of checks decides the answer: the access rules run before the lookup, so another
// user's document gives 403 whether it exists or not.
net::ServerReply documents(Emulator::Impl& im, Call& call) {
  std::optional<DocumentPath> where = split_document_path(call.path);
  if (!where) return store_error(400, "Invalid path.", "INVALID_ARGUMENT");
  const std::string& project = where->project;
  std::vector<std::string>& segs = where->segs;
  auto uid = bearer_user(im, call.req);
  if (!uid) {
    return store_error(401, "Request is missing required authentication credential.",
                       "UNAUTHENTICATED");
  }
  call.record["bearer_user"] = *uid;
  if (!valid_segments(segs)) return store_error(400, "Invalid document path.", "INVALID_ARGUMENT");
  const std::string& method = call.req.method;
  bool is_collection = segs.size() % 2 == 1;
  DocumentQuery query;
  if (auto refusal = read_document_query(call, method, query)) return *refusal;
  if (method == "POST") {
    if (!is_collection) return store_error(400, "Invalid collection path.", "INVALID_ARGUMENT");
    // The id joins segs before the access check because the rules need it: a create in users
    // passes only with the user's own id, whereas feedback can take the random one.
    std::string id = query.document_id.value_or("");
    if (id.empty()) id = random_id(20);
    segs.push_back(id);
  } else if (is_collection || (method != "GET" && method != "PATCH" && method != "DELETE")) {
    return store_error(400, "Invalid request.", "INVALID_ARGUMENT");
  }
  std::string path = platform::text::join(segs, "/");
  if (!allowed(method, segs, *uid))
    return store_error(403, "Missing or insufficient permissions.", "PERMISSION_DENIED");
  // The project comes from the path, while balance_of and set_balance use im.project, so only
  // writes under that project affect balances.
  auto& docs = im.documents[project];
  auto found = docs.find(path);
  if (method == "GET") {
    if (found == docs.end()) {
      return store_error(
          404, "Document \"" + document_base(project).substr(4) + "/" + path + "\" not found.",
          "NOT_FOUND");
    }
    return json_reply(200, document_json(project, path, found->second));
  }
  if (method == "DELETE") {
    if (found != docs.end()) docs.erase(found);
    return json_reply(200, Json::object());
  }
  return write_request(im, call, project, path, query.mask);
}

}  // namespace velkor::tools::backend_emulator
