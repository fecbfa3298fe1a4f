// libFuzzer target: any bytes as one value of a scenario (a duration, a number, a text), put into
// a scenario that is otherwise right, and as a --fault. The first byte picks the place; the rest,
// quoted for YAML, is the value. Each place accepts the value within its range or refuses it with
// the file and line; an accepted text is carried by every sink (JSON, XML, the terminal) in a
// form valid there, whatever its bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "kernel/text_out.h"
#include "scenario/duration.h"
#include "scenario/scenario.h"

namespace {

using namespace sim;
using namespace sim::scenario;

void expect(bool ok) {
  if (!ok) std::abort();
}

constexpr Picos kLongest = static_cast<Picos>(kMaxUserSeconds) * kPicosPerSecond;

// Where the value goes: the lines after the header, "V" standing for it.
constexpr std::string_view kPlaces[] = {
    "steps:\n  - delay: V\n",
    "steps:\n  - wait-serial: {text: V, timeout: 1s}\n",
    "steps:\n  - wait-serial: {text: a, timeout: V}\n",
    "steps:\n  - wait-packet: {text: V}\n",
    "steps:\n  - set-sensor: {temperature: V}\n",
    "steps:\n  - set-control: {part-id: t, control: counts, value: V}\n",
    "steps:\n  - set-control: {part-id: t, name: V, value: 20}\n",
    "steps:\n  - expect-pin: {part-id: b, name: V, value: 1}\n",
    "steps:\n  - write-serial: V\n",
    "steps:\n  - write-serial: [65, V]\n",
    "steps:\n  - expect-symbol: {name: x, value: V, size: 2}\n",
    "steps:\n  - expect-symbol: {name: V, text: a}\n",
    "steps:\n  - expect-serial-absent: {text: a, for: V}\n",
    "steps:\n  - expect-period: {lines: T, min: V, max: 2s, over: 5s}\n",
    "steps:\n  - fault: {kind: air-loss, rate: V, for: 1s}\n",
    "steps:\n  - fault: {kind: irq-lost, edges: V}\n",
    "steps:\n  - base-send: V\n",
    "steps:\n  - expect-report: {category: info, max: V}\n",
    "steps:\n  - name: V\n    delay: 1s\n",
    "board: {seed: V}\nsteps:\n  - delay: 1s\n",
    "board: {loss: V}\nsteps:\n  - delay: 1s\n",
    "board: {temperature: V}\nsteps:\n  - delay: 1s\n",
};

// The value as a YAML double-quoted scalar: quotes, backslashes and control bytes escaped, any
// other byte as it is (not UTF-8 included).
std::string quoted(std::string_view v) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Valid UTF-8 with no byte below 0x20 but those `allowed`.
bool clean_utf8(std::string_view s, std::string_view allowed) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 && allowed.find(static_cast<char>(b)) == std::string_view::npos) return false;
    std::size_t n = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Every sink's form of `text` is valid there.
void check_sinks(std::string_view text) {
  const std::string json = json_string(text);
  expect(clean_utf8(json, "") && json.size() >= 2 && json.front() == '"' && json.back() == '"');
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    if (json[i] == '\\') {
      ++i;  // the escaped character
    } else {
      expect(json[i] != '"');
    }
  }
  const std::string xml = xml_text(text);
  expect(clean_utf8(xml, "\t\n") && xml.find_first_of("<>\"") == std::string::npos);
  expect(xml.find("\xEF\xBF\xBE") == std::string::npos && xml.find("\xEF\xBF\xBF") == std::string::npos);
  const std::string terminal = terminal_text(text);
  expect(clean_utf8(terminal, "\t") && terminal.find('\x7F') == std::string::npos);
  expect(terminal.find("\xC2\x9B") == std::string::npos);  // CSI as a C1 control
}

void check_duration(std::optional<Picos> d) {
  if (d) expect(*d <= kLongest);
}

void check_step(const Step& s) {
  check_sinks(describe(s));
  check_sinks(s.name);
  std::visit(
      [](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, steps::Delay>) check_duration(k.duration);
        if constexpr (std::is_same_v<K, steps::WaitSerial>) {
          check_duration(k.timeout);
          expect(!k.text.empty());
        }
        if constexpr (std::is_same_v<K, steps::ExpectSerialAbsent>) check_duration(k.duration);
        if constexpr (std::is_same_v<K, steps::ExpectPeriod>) {
          check_duration(k.min_period);
          expect(k.min_period <= k.max_period && k.max_period <= k.over);
        }
        if constexpr (std::is_same_v<K, steps::SetSensor>) {
          if (k.temperature) expect(std::isfinite(*k.temperature));
          if (k.counts) expect(*k.counts <= TemperatureSensor::kFullScale);
        }
        if constexpr (std::is_same_v<K, steps::ExpectSymbol>) {
          if (k.value) expect(k.value_size == 2 && (*k.value >> 16) == 0);
        }
        if constexpr (std::is_same_v<K, steps::Fault>) expect(k.params.rate >= 0.0 && k.params.rate <= 1.0);
        if constexpr (std::is_same_v<K, steps::BaseSend>) expect(!k.text.empty() && k.text.size() <= 32);
        if constexpr (std::is_same_v<K, steps::WriteSerial>) expect(!k.bytes.empty());
        if constexpr (std::is_same_v<K, steps::ExpectPin>) expect((k.port == 'A' || k.port == 'B') && k.pin < 16);
      },
      s.what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view place = kPlaces[data[0] % std::size(kPlaces)];
  const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);
  check_sinks(value);

  std::string error;
  check_duration(parse_duration(value, &error));
  if (const auto f = parse_timed_fault(value, &error)) {
    check_duration(f->start);
    check_duration(f->duration);
  }

  const std::size_t v = place.find('V');
  const std::string text =
      "name: n\nversion: 1\n" + std::string(place.substr(0, v)) + quoted(value) + std::string(place.substr(v + 1));
  try {
    const Scenario sc = load_scenario_text(text, "fuzz.yaml");
    check_sinks(sc.name);
    for (const auto& s : sc.steps) check_step(s);
    if (sc.board.loss) expect(*sc.board.loss >= 0.0 && *sc.board.loss <= 1.0);
    if (sc.board.temperature) expect(std::isfinite(*sc.board.temperature));
  } catch (const LoadError& e) {
    const std::string msg = e.what();
    expect(msg.rfind("fuzz.yaml:", 0) == 0);  // the file and line come first
    check_sinks(msg);
  } catch (...) {
    std::abort();  // anything else escaping the loader is a fault
  }
  return 0;
}
