/*
 * Checks how a JSON value is turned into a ProcessView by a reader that reports no errors. A
 * missing field or one of the wrong type takes its default, and unknown fields are ignored. Inside
 * lists, a malformed element mostly keeps its place as a default entry, so the length of the list
 * survives; lists of plain numbers drop what they cannot use instead. Each test passes JSON text
 * through read() and compares the resulting view, or single fields of it, with values written out
 * by hand.
 */
#include <gtest/gtest.h>

#include "main/main.h"

namespace brevant {
namespace {

// The parse result is dereferenced at once, so json has to be well-formed text.
ProcessView read(const char* json) {
  return view_from_json(*parse_json(json));
}

TEST(ScoreViewReader, AnythingButAnObjectIsTheEmptyView) {
  for (const char* json : {"{}", "null", "[]", "[{\"name\":\"x\"}]", "\"x\"", "3"}) {
    EXPECT_EQ(read(json), ProcessView{}) << json;
  }
  // These three are optional, so "not known" stays distinct from an empty text, an empty signature
  // or an age of zero.
  ProcessView empty = read("{}");
  EXPECT_FALSE(empty.cmdline.has_value());
  EXPECT_FALSE(empty.signature.has_value());
  EXPECT_FALSE(empty.file_age.has_value());
}

TEST(ScoreViewReader, ReadsEveryField) {
  // Besides the plain fields, this input carries a third signature entry and an unknown key, both
  // of which must vanish, and a negative count and file age, which must be kept as they are.
  ProcessView view = read(R"({
    "name": "a.exe", "path": "C:\\a.exe", "parent_name": "p.exe", "system": "windows", "cmdline": "a -x",
    "signature": ["signed", "CN=V", "extra"], "remotes": [["8.8.8.8", 443, ["h", "~g"]]],
    "contacts": [["8.8.8.8", 443, [1, 2.5]]], "inbound": [[22, [["1.2.3.4", 7]]]], "trusted": true,
    "baseline_days": 3, "baseline_overlap": 0.5, "detections": [{"has_name": true, "name": "T", "executed": true}],
    "file_age": -1e300, "events": [{"kind": "dcsync", "count": -3}], "origin": "o.exe",
    "agent": [["agent_command_stream", [6, 40]]], "exits": ["5.5.5.5"], "fleet": [["9.9.9.9", "case"]],
    "suspects": ["10.0.0.1"], "served": true, "siege": true, "unknown": 1})");
  // The whole struct is compared, so a field the reader fills by mistake fails the test just as a
  // missed one does.
  ProcessView expected{.name = "a.exe",
                       .path = "C:\\a.exe",
                       .parent_name = "p.exe",
                       .system = "windows",
                       .cmdline = "a -x",
                       .signature = Signature{"signed", "CN=V"},
                       .remotes = {{"8.8.8.8", 443, {"h", "~g"}}},
                       .contacts = {{"8.8.8.8", 443, {1, 2.5}}},
                       .inbound = {{22, {{"1.2.3.4", 7}}}},
                       .trusted = true,
                       .baseline_days = 3,
                       .baseline_overlap = 0.5,
                       .detections = {{"T", true, false}},
                       .file_age = -1e300,
                       .events = {{"dcsync", -3}},
                       .origin = "o.exe",
                       .agent = {{"agent_command_stream", {6, 40}}},
                       .exits = {"5.5.5.5"},
                       .fleet = {{"9.9.9.9", "case"}},
                       .suspects = {"10.0.0.1"},
                       .served = true,
                       .siege = true};
  EXPECT_EQ(view, expected);
}

TEST(ScoreViewReader, WrongTypesGiveDefaults) {
  // Nothing is converted between types: "yes" and 1 are not true, and "3" is not the number 3.
  ProcessView view = read(R"({"name": 1, "cmdline": 5, "signature": "signed", "trusted": "yes",
    "baseline_days": "3", "file_age": "1", "remotes": {}, "exits": "x", "served": 1})");
  EXPECT_EQ(view, ProcessView{});

  // An empty command line is present, unlike a missing one or one of the wrong type.
  EXPECT_EQ(read(R"({"cmdline": ""})").cmdline, std::optional<std::string>(""));
  EXPECT_EQ(read(R"({"signature": ["unsigned"]})").signature, (Signature{"unsigned", ""}));
  // An array of whatever length yields a signature, with "" for each of the two entries that is
  // missing or not a string.
  EXPECT_EQ(read(R"({"signature": []})").signature, (Signature{"", ""}));
  EXPECT_EQ(read(R"({"signature": [1, "s"]})").signature, (Signature{"", "s"}));
}

TEST(ScoreViewReader, ListElementsOfTheWrongFormStillCount) {
  ProcessView view = read(R"({
    "remotes": [["1.1.1.1", 443, ["n", 5]], "x", [], [7, -1, "names"]],
    "contacts": [["a", 1, [3, "s", 2.5, null, -1]], 4],
    "inbound": [[443, [["p", 1.5], "bad", ["q"], [1, "t"]]], [70000.0, 3], "x"],
    "detections": [{"name": "N"}, {"has_name": true}, {"has_name": 1, "name": "M"}, 5,
                   {"executed": 1, "active": true}],
    "events": [{"kind": "dcsync", "count": 2.0}, {"kind": 3, "count": 9223372036854775807},
               {"count": 9223372036854775808}, []],
    "agent": [["k", [3, 2.5, -1, "s", 18446744073709551615]], "x", [1]],
    "exits": ["a", 1, null], "suspects": [true],
    "fleet": [["a", "b", "c"], "x", ["a"]]})");
  // A name that is not a string becomes "" and keeps its place, while a names value that is not a
  // list gives no names.
  EXPECT_EQ(view.remotes, (std::vector<RemoteEndpoint>{
                              {"1.1.1.1", 443, {"n", ""}}, {"", 0, {}}, {"", 0, {}}, {"", 0, {}}}));
  // Times that are not numbers are dropped, not zeroed: [3, "s", 2.5, null, -1] becomes {3, 2.5,
  // -1}.
  EXPECT_EQ(view.contacts, (std::vector<ContactTimes>{{"a", 1, {3, 2.5, -1}}, {"", 0, {}}}));
  EXPECT_EQ(view.inbound, (std::vector<InboundPort>{
                              {443, {{"p", 1.5}, {"", 0}, {"q", 0}, {"", 0}}}, {0, {}}, {0, {}}}));
  // The name is read only when has_name is exactly true; if it is then missing, the name is
  // present but empty. The flags follow the same rule, so "executed": 1 reads as false.
  EXPECT_EQ(view.detections, (std::vector<ViewDetection>{{std::nullopt, false, false},
                                                         {"", false, false},
                                                         {std::nullopt, false, false},
                                                         {std::nullopt, false, false},
                                                         {std::nullopt, false, true}}));
  // A count has to be written as an integer that fits int64_t: 2.0 and 9223372036854775808 both
  // give 0, while INT64_MAX, one lower, is kept.
  EXPECT_EQ(view.events,
            (std::vector<ViewEvent>{{"dcsync", 0}, {"", INT64_MAX}, {"", 0}, {"", 0}}));
  // Unlike contact times, these numbers must be integers in the signed 64-bit range, so 2.5 and
  // 18446744073709551615 are dropped and {3, -1} remains.
  EXPECT_EQ(view.agent, (std::vector<AgentFinding>{{"k", {3, -1}}, {"", {}}, {"", {}}}));
  EXPECT_EQ(view.exits, (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(view.suspects, (std::vector<std::string>{""}));
  EXPECT_EQ(view.fleet, (std::vector<FleetIndicator>{{"a", "b"}, {"", ""}, {"a", ""}}));
}

TEST(ScoreViewReader, PortsTakeTheLow16BitsOfNonNegativeIntegers) {
  struct Case {
    const char* port;
    uint16_t read;
  };
  // 65537 is 0x10001, whose low 16 bits are 1. 18446744073709551615 is the largest unsigned 64-bit
  // value and keeps 65535; one more no longer fits an integer and gives 0, as do fractions,
  // exponents and strings.
  const Case cases[] = {{"443", 443},
                        {"65535", 65535},
                        {"65536", 0},
                        {"65537", 1},
                        {"-1", 0},
                        {"443.0", 0},
                        {"4.43e2", 0},
                        {"\"443\"", 0},
                        {"18446744073709551615", 65535},
                        {"18446744073709551616", 0}};
  for (const Case& c : cases) {
    // The port text is pasted in unquoted, so a row decides its own JSON type; the row with inner
    // quotes makes a string.
    std::string json = std::string(R"({"remotes": [["a", )") + c.port + "]]}";
    EXPECT_EQ(read(json.c_str()).remotes.at(0).port, c.read) << c.port;
  }
}

TEST(ScoreViewReader, StringsFromJsonArray) {
  // Elements that are not strings become "", so positions in the result match those in the array.
  EXPECT_EQ(strings_from_json_array(*parse_json(R"(["a", 1, {}, "b"])")),
            (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_TRUE(strings_from_json_array(*parse_json("[]")).empty());
}

}  // namespace
}  // namespace brevant
