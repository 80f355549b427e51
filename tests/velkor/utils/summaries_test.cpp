/*
 * Checks how a summary entry converts to and from JSON and how the summaries store is loaded into
 * a map. The entry tests parse JSON text, convert it and compare the dumped text, so that a change
 * in key order or number form shows. The loading tests work in a temporary project: they write
 * entries with a store writer, close it, and then read them through load_codebase_summaries. A
 * missing store counts as empty, but a store or value that cannot be read raises.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/store/store.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/codebase_types.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/json.hpp"
#include "velkor/utils/summaries.hpp"

namespace velkor::utils {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using velkor::testing::TempProject;

TEST(SummaryEntry, TellsTheThreeChecksumStatesApart) {
  // The checksum is an optional inside an optional. The outer one says whether the key was there,
  // the inner one whether it held text: no key gives an empty outer value, null gives an outer
  // value with an empty inner one.
  const auto absent = Json::parse(R"({"data":{"summary":"s"}})").get<env::SummaryEntry>();
  const auto null = Json::parse(R"({"checksum":null})").get<env::SummaryEntry>();
  const auto text = Json::parse(R"({"checksum":"ab","data":{}})").get<env::SummaryEntry>();
  EXPECT_FALSE(absent.checksum.has_value());
  ASSERT_TRUE(null.checksum.has_value());
  EXPECT_FALSE(null.checksum->has_value());
  EXPECT_EQ(text.checksum, std::optional<std::optional<std::string>>("ab"));
  EXPECT_EQ(Json(absent).dump(), R"({"data":{"summary":"s"}})");
  EXPECT_EQ(Json(null).dump(), R"({"checksum":null})");
  EXPECT_EQ(Json(text).dump(), R"({"checksum":"ab","data":{}})");
  EXPECT_TRUE(Json::object().get<env::SummaryEntry>().empty());
  EXPECT_EQ(Json(env::SummaryEntry{}).dump(), "{}");
  // Each of these has a wrong shape: the entry is not an object, the checksum is neither text nor
  // null, or the data is not an object.
  for (const char* bad : {"[]", R"({"checksum":1})", R"({"data":"x"})", "null"})
    EXPECT_THROW(Json::parse(bad).get<env::SummaryEntry>(), platform::runtime::ValueError) << bad;
}

TEST(SummaryEntry, GivesBackTheRecordWithItsKeyOrderAndNumberForms) {
  // Parsed as the store's text is, so the numbers are in the forms a loaded record has.
  const std::string text =
      R"({"filepath":"src/z.py","summary":"Grüße","zeta":{"b":[1,-2,{"y":null,"x":true}],"a":{}},)"
      R"("float":2.0,"small":0.1,"neg_zero":-0.0,"huge":1e+300,"max":18446744073709551615,)"
      R"("min":-9223372036854775808,"num_lines":0})";
  const Json record = Json::parse(text);
  const env::SummaryEntry entry(std::optional<std::string>("c"), record);
  ASSERT_TRUE(entry.has_data());
  const Json back = *entry.data();
  EXPECT_EQ(back.dump(), text);
  EXPECT_EQ(back, record);
  EXPECT_TRUE(back["float"].is_number_float());
  EXPECT_TRUE(back["max"].is_number_unsigned());
  EXPECT_TRUE(back["min"].is_number_integer());
  // -0.0 == 0.0 holds, so comparing the parsed values cannot show a lost sign; signbit can.
  EXPECT_TRUE(std::signbit(back["neg_zero"].get<double>()));
  EXPECT_EQ(Json(entry).dump(), R"({"checksum":"c","data":)" + text + "}");
  EXPECT_EQ(Json(entry).get<env::SummaryEntry>(), entry);

  // Equality is the records' own: key order counts, as in the parsed value.
  const env::SummaryEntry reordered(std::optional<std::string>("c"),
                                    Json::parse(R"({"b":1,"a":2})"));
  EXPECT_NE(reordered,
            env::SummaryEntry(std::optional<std::string>("c"), Json::parse(R"({"a":2,"b":1})")));
  EXPECT_NE(entry, env::SummaryEntry(std::optional<std::string>("c"), std::nullopt));
}

TEST(LoadCodebaseSummaries, NoStoreIsAnEmptyMappingAndCreatesNothing) {
  TempProject project;
  EXPECT_TRUE(load_codebase_summaries().empty());
  fs::create_directory(".velkor");
  // The directory alone is a second case: opening the store for reading must not create the
  // database file.
  EXPECT_TRUE(load_codebase_summaries().empty());
  EXPECT_FALSE(fs::exists(env::CODEBASE_SUMMARIES_DB));
}

TEST(LoadCodebaseSummaries, ReadsEveryEntryInKeyOrder) {
  TempProject project;
  fs::create_directory(".velkor");
  {
    // The writer lives in a block of its own, so it is destroyed before the load opens the same
    // store.
    auto db = platform::store::KvStore::open_writer(std::string(env::CODEBASE_SUMMARIES_DB));
    db.put("src/b.py",
           Json::parse(
               R"({"checksum":"c2","data":{"summary":"B","filepath":"src/b.py","num_lines":2}})"));
    db.put("a.py", Json::parse(R"({"checksum":null,"data":{"summary":"A","num_lines":null}})"));
  }
  const auto map = load_codebase_summaries();
  ASSERT_EQ(map.size(), 2u);
  // a.py was put second but comes first, so the order is that of the keys and not of writing.
  EXPECT_EQ(map.begin()->first, "a.py");
  EXPECT_EQ(map.at("src/b.py").data()->dump(),
            R"({"summary":"B","filepath":"src/b.py","num_lines":2})");
}

TEST(LoadCodebaseSummaries, RaisesOnAValueThatIsNoEntryOrAStoreItCannotRead) {
  TempProject project;
  fs::create_directory(".velkor");
  const std::string path = summaries_db_path();
  {
    auto db = platform::store::KvStore::open_writer(path);
    db.put("x.py", Json("just a text"));
  }
  try {
    load_codebase_summaries();
    FAIL();
  } catch (const platform::runtime::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Unreadable summary entry for 'x.py' in " + path);
  }
  fs::remove(path);
  // Replaces the store with 2048 bytes that are no database. The error's type depends on the
  // store, so any std::exception will do.
  TempProject::write(path, std::string(2048, 'z'));
  EXPECT_THROW(load_codebase_summaries(), std::exception);
}

}  // namespace
}  // namespace velkor::utils
