// Scenario files: every shape we take, and every bad input refused with its file and line.
#include <gtest/gtest.h>

#include "scenario/scenario.h"

namespace sim::scenario {
namespace {

// Gives the text the path "t.yaml", which is the prefix both refusal tests look for at the start
// of each error. No file is written, so a scenario can sit in the test as a string.
Scenario load(const std::string& text) { return load_scenario_text(text, "t.yaml"); }

// The step as its kind; a step of another kind fails the test (std::bad_variant_access).
template <class Kind>
const Kind& as(const Step& s) {
  // The reference points into the step's own variant, so the Scenario must stay alive while the
  // result is used. The tests keep it in a local for that reason.
  return std::get<Kind>(s.what);
}

TEST(ScenarioParser, ReadsEveryStep) {
  const Scenario s = load(R"(name: all steps
version: 1
author: someone
board: {temperature: 21.5, base-ack: false, loss: 0.1, seed: 7, radio: absent-ones}
steps:
  - delay: 500ms
  - wait-serial: {text: "Data sent!", timeout: 3s}
  - expect-serial-absent: {text: "wrong", for: 5s}
  - wait-packet: {text: "    23.4", timeout: 2s}
  - set-sensor: {temperature: 30.5}
  - set-sensor: {counts: 400}
  - base-send: {text: "PING"}
  - fault: {kind: air-loss, rate: 0.5, for: 3s}
  - fault: {kind: radio-absent, miso: ones}
  - fault: {kind: irq-lost, edges: 2}
  - fault-clear: {kind: radio-absent}
  - expect-pin: {pin: PB6, value: 0}
  - expect-symbol: {name: TXData, text: "    23.4"}
  - expect-symbol: {name: Counter, value: 0x10, size: 2}
  - expect-report: {category: guest-error, count: 0}
  - expect-report: {category: unimp, max: 3}
  - expect-period: {lines: "Temperature", min: 1000ms, max: 1010ms, over: 10s}
)");
  EXPECT_EQ(s.name, "all steps");
  EXPECT_EQ(s.board.temperature, 21.5);
  EXPECT_EQ(s.board.base_ack, false);
  EXPECT_EQ(s.board.seed, 7u);
  // The single key "radio: absent-ones" sets two fields: the radio is gone, and the byte for an
  // absent radio's MISO is 0xFF.
  EXPECT_EQ(s.board.radio_present, false);
  EXPECT_EQ(s.board.absent_radio_miso, 0xFF);
  // An ASSERT, because the checks below index up to st[16]; with fewer steps they would read past
  // the end.
  ASSERT_EQ(s.steps.size(), 17u);
  const auto& st = s.steps;
  EXPECT_TRUE(std::holds_alternative<steps::Delay>(st[0].what));
  // Durations are compared as multiples of the picosecond constants, whatever unit the file used:
  // 500ms here is 500 * kPicosPerMs, and 3s further down is 3 * kPicosPerSecond.
  EXPECT_EQ(as<steps::Delay>(st[0]).duration, 500 * kPicosPerMs);
  EXPECT_EQ(st[0].line, 6);
  EXPECT_EQ(as<steps::WaitSerial>(st[1]).text, "Data sent!");
  EXPECT_EQ(as<steps::WaitSerial>(st[1]).timeout, 3 * kPicosPerSecond);
  EXPECT_EQ(as<steps::ExpectSerialAbsent>(st[2]).duration, 5 * kPicosPerSecond);
  EXPECT_TRUE(std::holds_alternative<steps::WaitPacket>(st[3].what));
  // The four leading spaces are part of the expected text. The quotes in the YAML keep them, and
  // the parser must not trim them.
  EXPECT_EQ(as<steps::WaitPacket>(st[3]).text, "    23.4");
  EXPECT_EQ(as<steps::SetSensor>(st[4]).temperature, 30.5);
  EXPECT_EQ(as<steps::SetSensor>(st[5]).counts, 400u);
  EXPECT_EQ(as<steps::BaseSend>(st[6]).text, "PING");
  EXPECT_EQ(as<steps::Fault>(st[7]).kind, FaultKind::AirLoss);
  EXPECT_DOUBLE_EQ(as<steps::Fault>(st[7]).params.rate, 0.5);
  EXPECT_EQ(as<steps::Fault>(st[7]).duration, 3 * kPicosPerSecond);
  EXPECT_EQ(as<steps::Fault>(st[8]).params.miso, 0xFF);
  // This fault has no "for", so its duration tests false, unlike the air-loss fault before it,
  // which carries 3s.
  EXPECT_FALSE(as<steps::Fault>(st[8]).duration);
  EXPECT_EQ(as<steps::Fault>(st[9]).params.edges, 2u);
  EXPECT_TRUE(std::holds_alternative<steps::FaultClear>(st[10].what));
  // The pin name is split into a port letter and a number: "PB6" gives 'B' and 6.
  EXPECT_EQ(as<steps::ExpectPin>(st[11]).port, 'B');
  EXPECT_EQ(as<steps::ExpectPin>(st[11]).pin, 6);
  EXPECT_FALSE(as<steps::ExpectPin>(st[11]).level);
  EXPECT_EQ(as<steps::ExpectSymbol>(st[12]).symbol, "TXData");
  // Text and value are alternatives in expect-symbol. The step that gave text must leave value
  // unset, so that a comparison with zero is not mistaken for a missing one.
  EXPECT_FALSE(as<steps::ExpectSymbol>(st[12]).value);
  // The value is written in hex in the file, so this also checks that the 0x prefix is read: 0x10
  // is 16.
  EXPECT_EQ(as<steps::ExpectSymbol>(st[13]).value, 0x10u);
  EXPECT_EQ(as<steps::ExpectSymbol>(st[13]).value_size, 2u);
  EXPECT_EQ(as<steps::ExpectReport>(st[14]).category, Category::GuestError);
  EXPECT_EQ(as<steps::ExpectReport>(st[14]).count, 0u);
  EXPECT_EQ(as<steps::ExpectReport>(st[15]).category, Category::Unimplemented);
  EXPECT_EQ(as<steps::ExpectReport>(st[15]).max, 3u);
  EXPECT_EQ(as<steps::ExpectPeriod>(st[16]).min_period, 1000 * kPicosPerMs);
  EXPECT_EQ(as<steps::ExpectPeriod>(st[16]).max_period, 1010 * kPicosPerMs);
  EXPECT_EQ(as<steps::ExpectPeriod>(st[16]).over, 10 * kPicosPerSecond);
  EXPECT_EQ(st[16].line, 22);
}

// A user's Wokwi file carries over: step names, scalar forms, set-control, expect-pin's part-id.
// An alias is the step (or value) its anchor names; null and empty values as YAML has them.
TEST(ScenarioParser, TakesAnchorsAndAliases) {
  const Scenario s = load(R"(name: aliases
version: 1
steps:
  - &tick {delay: 250ms}
  - wait-serial: {text: &sent "Data sent!", timeout: &t 3s}
  - *tick
  - expect-serial-absent: {text: *sent, for: *t}
  - wait-packet:
  - wait-packet: ~
)");
  ASSERT_EQ(s.steps.size(), 6u);
  EXPECT_EQ(as<steps::Delay>(s.steps[0]).duration, 250 * kPicosPerMs);
  EXPECT_EQ(as<steps::Delay>(s.steps[2]).duration, 250 * kPicosPerMs);
  EXPECT_EQ(s.steps[2].line, 4) << "the line of the node the alias names";
  EXPECT_EQ(as<steps::ExpectSerialAbsent>(s.steps[3]).text, "Data sent!");
  EXPECT_EQ(as<steps::ExpectSerialAbsent>(s.steps[3]).duration, 3 * kPicosPerSecond);
  // A missing value becomes empty text for wait-packet instead of an error. That depends on the
  // step: "delay:" with no value is refused in the NoValue case below.
  EXPECT_EQ(as<steps::WaitPacket>(s.steps[4]).text, "");
  EXPECT_EQ(as<steps::WaitPacket>(s.steps[5]).text, "");
  EXPECT_EQ(s.steps[5].line, 9);
}

// A Wokwi file as Wokwi writes it now: `name` inside the step is what it acts on (the control,
// the pin, by the board's header names too), text or bytes typed on the console; beside the
// step, `name` labels it. The older `control` and `pin` keys still work.
TEST(ScenarioParser, TakesWokwiShapes) {
  const Scenario s = load(R"(name: 'wokwi'
version: 1
author: 'someone'
steps:
  - name: Wait for boot
    wait-serial: 'Application has started!'
  - delay: 2s
  - set-control:
      part-id: ntc1
      name: temperature
      value: 35
  - set-control:
      part-id: ntc1
      control: counts
      value: 100
  - expect-pin:
      part-id: nucleo
      name: D9
      value: 1
  - expect-pin: {part-id: mcu, pin: PB6, value: 0}
  - expect-pin: {name: A7, value: high}
  - write-serial: "hi\r\n"
  - write-serial: [87, 111, 0, 255]
)");
  ASSERT_EQ(s.steps.size(), 9u);
  EXPECT_EQ(s.steps[0].name, "Wait for boot");
  EXPECT_EQ(as<steps::WaitSerial>(s.steps[0]).text, "Application has started!");
  // The scalar form has room for the text only, so the timeout stays unset; the parser puts no
  // default of its own in the step.
  EXPECT_FALSE(as<steps::WaitSerial>(s.steps[0]).timeout);
  EXPECT_EQ(s.steps[0].line, 5);
  // A set-control step becomes the same SetSensor kind that set-sensor gives. The control's name
  // picks the field to fill, and the other field stays unset, as the next line checks.
  EXPECT_EQ(as<steps::SetSensor>(s.steps[2]).temperature, 35.0);
  EXPECT_FALSE(as<steps::SetSensor>(s.steps[2]).counts);
  EXPECT_EQ(as<steps::SetSensor>(s.steps[3]).counts, 100u);
  EXPECT_TRUE(s.steps[4].name.empty()) << "the name inside is the pin, not the step's label";
  EXPECT_EQ(as<steps::ExpectPin>(s.steps[4]).port, 'A');
  EXPECT_EQ(as<steps::ExpectPin>(s.steps[4]).pin, 8);
  EXPECT_TRUE(as<steps::ExpectPin>(s.steps[4]).level);
  // The description keeps the header name as the file wrote it and adds the pin it stands for. A
  // pin already given by its port name is printed once, as in the PB6 check below.
  EXPECT_EQ(describe(s.steps[4]), "expect-pin D9 (PA8) = 1");
  EXPECT_EQ(as<steps::ExpectPin>(s.steps[5]).port, 'B');
  EXPECT_EQ(as<steps::ExpectPin>(s.steps[5]).pin, 6);
  EXPECT_EQ(describe(s.steps[5]), "expect-pin PB6 = 0");
  EXPECT_EQ(as<steps::ExpectPin>(s.steps[6]).pin, 2) << "A7 is PA2 on the Nucleo-32";
  // The scenario is a raw C++ string, so the backslashes reach the YAML parser as typed. It is
  // YAML's double quotes that turn them into a carriage return and a line feed.
  EXPECT_EQ(as<steps::WriteSerial>(s.steps[7]).bytes, "hi\r\n");
  // The length of 4 is needed: built from the literal alone, the string would end at the zero byte
  // and hold only "Wo". The list 87, 111, 0, 255 is 'W', 'o', NUL and 0xFF.
  EXPECT_EQ(as<steps::WriteSerial>(s.steps[8]).bytes, std::string("Wo\0\xff", 4));
}

// The board's header names, each to its pin (UM1956's Arduino Nano pin-out).
TEST(ScenarioParser, HeaderPinNamesAreTheNucleoBoards) {
  // D7 is left out because parse_pin's callers must refuse it: the PinOnPortC case below expects
  // an error for it.
  const std::pair<const char*, const char*> pins[] = {
      {"D0", "PA10"}, {"D1", "PA9"},   {"D2", "PA12"}, {"D3", "PB0"},  {"D4", "PB7"},  {"D5", "PB6"}, {"D6", "PB1"},
      {"D9", "PA8"},  {"D10", "PA11"}, {"D11", "PB5"}, {"D12", "PB4"}, {"D13", "PB3"}, {"A0", "PA0"}, {"A1", "PA1"},
      {"A2", "PA3"},  {"A3", "PA4"},   {"A4", "PA5"},  {"A5", "PA6"},  {"A6", "PA7"},  {"A7", "PA2"},
  };
  for (const auto& [header, mcu] : pins) {
    // The starting values match no row of the table, so a parse that leaves either one untouched
    // fails the comparison below.
    char port = 0;
    int pin = -1;
    // parse_pin returns its error message, and an empty string means success. The port and pin
    // come back through the two reference arguments.
    EXPECT_EQ(parse_pin(header, port, pin), "") << header;
    // Port and number are joined back into a name to compare with the table: D9 gives 'A' and 8,
    // hence "PA8".
    EXPECT_EQ(strprintf("P%c%d", port, pin), mcu) << header;
  }
}

struct BadInput {
  // Becomes the last part of the test's name, so it must be unique in the list and use only
  // letters, digits and underscores, as googletest demands.
  const char* what;
  const char* steps;  // goes after three header lines: the first step is on line 4
  int line;
  // A part of the message, not all of it, so the wording around it can change without touching the
  // case.
  const char* message;
};

class BadScenarioTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadScenarioTest, IsRefusedWithFileAndLine) {
  const auto& p = GetParam();
  // These three lines are valid by themselves, so the refusal has to come from the steps. Adding a
  // header line here would shift the expected line of every case.
  const std::string text = std::string("name: bad\nversion: 1\nsteps:\n") + p.steps;
  try {
    load(text);
    // Reached only when load accepted the text. FAIL records the failure and returns; an exception
    // of another type than LoadError is not caught below and fails the test too.
    FAIL() << "accepted: " << p.steps;
  } catch (const LoadError& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("t.yaml:" + std::to_string(p.line) + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(p.message), std::string::npos) << msg;
  }
}

// Several cases sit one past a limit: counts 4096, pin PA16, byte 256, a 33-byte base-send text,
// and 0x10000 for a 2-byte symbol. When an item spans lines, the expected line is that of the
// offending key: KeyOnALaterLine has its step on 4, text on 5, timeout on 6 and the unknown key on
// 7. Keep such pairs of text and line in step when editing a case.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadScenarioTest,
    ::testing::Values(
        BadInput{"UnknownStep", "  - delay: 1s\n  - wiat-serial: x\n", 5, "unknown step 'wiat-serial'"},
        BadInput{"UnknownKey", "  - wait-serial: {text: a, timeot: 2s}\n", 4, "unknown key 'timeot'"},
        BadInput{"DurationWithoutUnit", "  - delay: 1s\n  - delay: 500\n", 5, "a unit is required"},
        BadInput{"BadUnit", "  - wait-serial: {text: a, timeout: 2 sec}\n", 4, "unknown unit 'sec'"},
        BadInput{"TimeoutNotText", "  - wait-serial: {text: a, timeout: [1s]}\n", 4, "timeout: expected text"},
        BadInput{"StepNotAMap", "  - delay\n", 4, "a step is a map"},
        BadInput{"TwoStepsInOneItem", "  - delay: 1s\n    wait-serial: a\n", 5, "one step per list item"},
        BadInput{"NoValue", "  - delay:\n", 4, "a value is required"},
        BadInput{"WaitSerialWithoutText", "  - wait-serial: {timeout: 1s}\n", 4, "'text' is required"},
        BadInput{"AbsentWithoutFor", "  - expect-serial-absent: {text: a}\n", 4, "'for' are required"},
        BadInput{"SensorBoth", "  - set-sensor: {temperature: 1, counts: 2}\n", 4, "one of 'temperature' and 'counts'"},
        BadInput{"SensorNotANumber", "  - set-sensor: {temperature: warm}\n", 4, "expected a number, got 'warm'"},
        BadInput{"CountsTooHigh", "  - set-sensor: {counts: 4096}\n", 4, "from 0 to 4095"},
        BadInput{"ControlUnknown", "  - set-control: {part-id: x, control: pressed, value: 1}\n", 4, "not 'pressed'"},
        BadInput{"BaseSendTooLong", "  - base-send: {text: 123456789012345678901234567890123}\n", 4, "1 to 32 bytes"},
        BadInput{"FaultKindUnknown", "  - fault: {kind: gremlins}\n", 4, "unknown kind 'gremlins'"},
        BadInput{"FaultScalar", "  - fault: no-ack\n", 4, "expected a map with 'kind'"},
        BadInput{"FaultRateMissing", "  - fault: {kind: air-loss}\n", 4, "needs a 'rate'"},
        BadInput{"FaultRateOutOfRange", "  - fault: {kind: air-ber, rate: 1.5}\n", 4, "from 0 to 1"},
        BadInput{"FaultParamForOtherKind", "  - fault: {kind: no-ack, rate: 0.5}\n", 4, "no-ack takes no 'rate'"},
        BadInput{"RadioResetIsAnInstant", "  - fault: {kind: radio-reset, for: 1s}\n", 4, "takes no 'for'"},
        BadInput{"MisoUnknown", "  - fault: {kind: radio-absent, miso: half}\n", 4, "zeros or ones"},
        BadInput{"PinUnknown", "  - expect-pin: {pin: PC3, value: 1}\n", 4,
                 "expected PA0 to PA15, PB0 to PB15, or the board's D0 to D13, A0 to A7, got 'PC3'"},
        BadInput{"PinOnPortC", "  - expect-pin: {name: D7, value: 1}\n", 4,
                 "pin D7 is PC14, on port C, which the board model does not have"},
        BadInput{"PinHeaderUnknown", "  - expect-pin: {name: D14, value: 1}\n", 4, "got 'D14'"},
        BadInput{"PinNameAndOldKey", "  - expect-pin: {name: D9, pin: PA8, value: 1}\n", 4,
                 "give 'name' or the older 'pin', not both"},
        BadInput{"PinWithoutName", "  - expect-pin: {part-id: nucleo, value: 1}\n", 4,
                 "'name' (or the older 'pin') is required"},
        BadInput{"ControlNameAndOldKey",
                 "  - set-control: {part-id: t, name: temperature, control: counts, value: 1}\n", 4,
                 "give 'name' or the older 'control', not both"},
        BadInput{"ControlByNameUnknown", "  - set-control: {part-id: t, name: pressed, value: 1}\n", 4,
                 "the sensor's controls are 'temperature' and 'counts', not 'pressed'"},
        // Wokwi's keys at the step's own indent are the list item's, not the step's.
        BadInput{"ValueKeysNotIndented", "  - set-control:\n    part-id: t\n    name: temperature\n    value: 30\n", 5,
                 "'part-id' belongs to set-control: indent set-control's keys further than the step"},
        BadInput{"WriteSerialEmpty", "  - write-serial: ''\n", 4, "write-serial: nothing to write"},
        BadInput{"WriteSerialNoBytes", "  - write-serial: []\n", 4, "write-serial: nothing to write"},
        BadInput{"WriteSerialByteTooLarge", "  - write-serial: [72, 256]\n", 4,
                 "write-serial: byte: expected a whole number from 0 to 255, got '256'"},
        BadInput{"WriteSerialMap", "  - write-serial: {text: a}\n", 4, "expected text or a list of byte values"},
        BadInput{"PinOutOfRange", "  - expect-pin: {pin: PA16, value: 1}\n", 4, "got 'PA16'"},
        BadInput{"PinValue", "  - expect-pin: {pin: PA8, value: 2}\n", 4, "expected 0 or 1"},
        BadInput{"SymbolBoth", "  - expect-symbol: {name: x, text: a, value: 1}\n", 4, "one of 'text' and 'value'"},
        BadInput{"SymbolValueNegative", "  - expect-symbol: {name: x, value: -1}\n", 4, "32-bit unsigned"},
        BadInput{"SymbolSize", "  - expect-symbol: {name: x, value: 1, size: 3}\n", 4, "size: 1, 2 or 4"},
        BadInput{"SymbolValueWiderThanItsSize", "  - expect-symbol: {name: x, value: 0x10000, size: 2}\n", 4,
                 "value: '0x10000' does not fit in 2 byte(s)"},
        BadInput{"SymbolValueWiderThanOneByte", "  - expect-symbol: {name: x, value: 256, size: 1}\n", 4,
                 "value: '256' does not fit in 1 byte(s)"},
        BadInput{"ReportCategory", "  - expect-report: {category: oops, count: 0}\n", 4, "unknown category 'oops'"},
        BadInput{"ReportNoCount", "  - expect-report: {category: fault}\n", 4, "one of 'count' and 'max'"},
        BadInput{"PeriodMinAboveMax", "  - expect-period: {lines: T, min: 2s, max: 1s, over: 5s}\n", 4,
                 "min is above max"},
        BadInput{"PeriodMissingOver", "  - expect-period: {lines: T, min: 1s, max: 2s}\n", 4, "'over' is required"},
        BadInput{"KeyOnALaterLine", "  - wait-serial:\n      text: a\n      timeout: 2s\n      extra: 1\n", 7,
                 "unknown key 'extra'"},
        BadInput{"DuplicateKey", "  - wait-serial: {text: a, text: b}\n", 4, "given twice"}),
    [](const auto& info) { return std::string(info.param.what); });

// Unlike BadInput, the text is the whole scenario, because here the header or the document
// structure is what is wrong. Lines are counted from its first character.
struct BadHeader {
  const char* what;
  const char* text;
  int line;
  // Empty where only the file and line are checked: find("") matches any message, so the YAML
  // syntax cases do not depend on the YAML library's wording.
  const char* message;
};

class BadHeaderTest : public ::testing::TestWithParam<BadHeader> {};

TEST_P(BadHeaderTest, IsRefusedWithFileAndLine) {
  try {
    load(GetParam().text);
    FAIL() << "accepted";
  } catch (const LoadError& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("t.yaml:" + std::to_string(GetParam().line) + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(GetParam().message), std::string::npos) << msg;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadHeaderTest,
    ::testing::Values(
        BadHeader{"NoSteps", "name: a\nversion: 1\n", 1, "'steps' is required"},
        BadHeader{"EmptySteps", "name: a\nversion: 1\nsteps: []\n", 3, "one step or more"},
        BadHeader{"Version2", "name: a\nversion: 2\nsteps:\n  - delay: 1s\n", 2, "only version 1"},
        BadHeader{"UnknownTopKey", "name: a\nversion: 1\nstep:\n  - delay: 1s\n", 3, "unknown key 'step'"},
        BadHeader{"NotAMap", "- delay: 1s\n", 1, "a scenario is a map"},
        BadHeader{"BoardUnknownKey", "name: a\nversion: 1\nboard: {sensor: 3}\nsteps:\n  - delay: 1s\n", 3,
                  "unknown key 'sensor'"},
        BadHeader{"BoardTwoSensors", "name: a\nversion: 1\nboard: {temperature: 3, counts: 4}\nsteps:\n  - delay: 1s\n",
                  3, "one of temperature, counts and profile"},
        BadHeader{"BoardRadio", "name: a\nversion: 1\nboard:\n  radio: gone\nsteps:\n  - delay: 1s\n", 4,
                  "present, absent-zeros or absent-ones"},
        BadHeader{"BoardFlag", "name: a\nversion: 1\nboard:\n  base-station: maybe\nsteps:\n  - delay: 1s\n", 4,
                  "expected true or false"},
        BadHeader{"YamlSyntax", "name: a\nversion: 1\nsteps:\n  - wait-serial: {text: a\n", 5, ""},
        // Steps after a '---' would be ignored; so would a whole second scenario.
        BadHeader{"SecondDocument", "name: a\nversion: 1\nsteps:\n  - delay: 1s\n---\n  - wait-serial: b\n", 5,
                  "a second YAML document starts here; a scenario file holds one"},
        BadHeader{"SecondScenario",
                  "name: a\nversion: 1\nsteps:\n  - delay: 1s\n--- \nname: b\nversion: 1\nsteps:\n  - delay: 1s\n", 5,
                  "a second YAML document"},
        // LoadAll would make empty documents of this without end.
        BadHeader{"StrayComma", ",", 1, "a scenario is a map"},
        BadHeader{"StrayCommaAfterTheSteps", "name: a\nversion: 1\nsteps:\n  - delay: 1s\n---\n,\n", 5,
                  "a second YAML document"},
        BadHeader{"BadSyntaxInTheSecondDocument", "name: a\nversion: 1\nsteps:\n  - delay: 1s\n---\n- [a\n", 7, ""},
        BadHeader{"EmptySecondDocument", "---\nname: a\nversion: 1\nsteps:\n  - delay: 1s\n---\n", 6,
                  "a second YAML document"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ScenarioParser, MissingFileIsAnError) {
  // A file that cannot be read gives the same exception type as bad content, so a caller needs one
  // handler for both.
  EXPECT_THROW(load_scenario_file("/nonexistent/scenario.yaml"), LoadError);
}

TEST(ScenarioParser, ProfilePathIsRelativeToTheScenario) {
  // The second argument is the scenario's path, and its folder is what the profile is resolved
  // against. Nothing exists under /some/dir, so loading must work out the path without opening the
  // profile.
  const Scenario s = load_scenario_text("name: a\nversion: 1\nboard: {profile: warm.profile}\nsteps:\n  - delay: 1s\n",
                                        "/some/dir/s.yaml");
  // An ASSERT, because the next line dereferences the profile and must not do so when it is unset.
  ASSERT_TRUE(s.board.profile);
  EXPECT_EQ(*s.board.profile, "/some/dir/warm.profile");
}

}  // namespace
}  // namespace sim::scenario
