/*
 * Turns a finished run, its summary and its list of step results, into a JUnit XML text and a JSON
 * text. Both functions build the whole report in a string stream and return it, keeping nothing
 * between calls. Outcomes are first tallied over all steps, because the XML states its totals in
 * the opening tags, ahead of the step elements.
 */
#include "scenario/results.h"

#include <sstream>

#include "kernel/text_out.h"

namespace sim::scenario {

// Names, places and messages pass through xml_text because they hold text from the scenario and
// the console, which may contain quotes or angle brackets.
std::string junit_text(const RunSummary& summary, const std::vector<StepResult>& steps) {
  std::size_t failures = 0, errors = 0, skipped = 0;
  for (const auto& s : steps) {
    // Each comparison adds 0 or 1. A timeout counts as a failure here and must also get the
    // failure element below, so that the totals agree with the elements.
    failures += s.outcome == Outcome::Failed || s.outcome == Outcome::TimedOut;
    errors += s.outcome == Outcome::Interrupted;
    skipped += s.outcome == Outcome::Skipped;
  }
  const char* skip_reason = errors ? "the run was interrupted" : "an earlier step failed";
  // The counts appear only when there is something to count, as the attributes were before.
  const std::string error_count = errors ? strprintf(" errors=\"%zu\"", errors) : "";
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x << strprintf("<testsuites tests=\"%zu\" failures=\"%zu\"%s time=\"%.6f\">\n", steps.size(), failures,
                 error_count.c_str(), to_seconds(summary.simulated));
  x << "  <testsuite name=\"" << xml_text(summary.name) << "\" tests=\"" << steps.size() << "\" failures=\"" << failures
    << "\"" << error_count << " skipped=\"" << skipped << "\" time=\""
    << strprintf("%.6f", to_seconds(summary.simulated)) << "\">\n";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The number in front of the name is the step's place from 1, at least two digits wide: the
    // first step reads "01 ", the twelfth "12 ".
    const auto& s = steps[i];
    // Times are simulated seconds: what the step took on the board's clock.
    x << "    <testcase name=\"" << xml_text(strprintf("%02zu ", i + 1) + s.name) << "\" classname=\""
      << xml_text(summary.name) << "\" file=\"" << xml_text(s.where) << "\" time=\""
      << strprintf("%.6f", to_seconds(s.end - s.start)) << "\"";
    if (s.outcome == Outcome::Passed) {
      x << "/>\n";
      continue;
    }
    x << ">\n";
    // Matters for steps that neither passed nor were skipped: Interrupted gives an error element,
    // Failed and TimedOut a failure element.
    const char* element = s.outcome == Outcome::Interrupted ? "error" : "failure";
    if (s.outcome == Outcome::Skipped)
      x << "      <skipped message=\"" << skip_reason << "\"/>\n";
    else
      x << "      <" << element << " message=\"" << xml_text(s.message) << "\" type=\""
        << xml_text(std::string(outcome_name(s.outcome))) << "\">" << xml_text(s.where + ": " + s.message) << "</"
        << element << ">\n";
    x << "    </testcase>\n";
  }
  x << "  </testsuite>\n</testsuites>\n";
  return x.str();
}

// Numbers go in bare and strings through json_string, which supplies the quotes.
std::string json_text(const RunSummary& summary, const std::vector<StepResult>& steps) {
  std::ostringstream j;
  j << "{\n";
  j << "  \"name\": " << json_string(summary.name) << ",\n";
  j << "  \"result\": " << json_string(summary.result) << ",\n";
  j << "  \"exit_code\": " << summary.exit_code << ",\n";
  j << "  \"simulated_seconds\": " << strprintf("%.9f", to_seconds(summary.simulated)) << ",\n";
  j << "  \"instructions\": " << summary.instructions << ",\n";
  j << "  \"console_lines\": " << summary.console_lines << ",\n";
  j << "  \"packets\": {\"node_sent\": " << summary.node_packets_sent
    << ", \"base_received\": " << summary.packets_received << ", \"base_sent\": " << summary.base_packets_sent
    << "},\n";
  j << "  \"reports\": {";
  // The index serves both as the Category value and as the place in summary.reports, so the array
  // has to follow the order of the enum.
  for (std::size_t i = 0; i < kCategoryCount; ++i)
    j << (i ? ", " : "") << json_string(std::string(category_name(static_cast<Category>(i)))) << ": "
      << summary.reports[i];
  j << "},\n";
  std::size_t failures = 0;
  // Every step that did not pass and was not skipped: JUnit's failures and errors together.
  for (const auto& s : steps) failures += s.outcome != Outcome::Passed && s.outcome != Outcome::Skipped;
  j << "  \"failures\": " << failures << ",\n";
  j << "  \"steps\": [";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // The separator is written before each item but the first, so no comma trails the last one.
    j << (i ? ",\n" : "\n") << "    {\"name\": " << json_string(s.name) << ", \"where\": " << json_string(s.where)
      << ", \"outcome\": " << json_string(std::string(outcome_name(s.outcome)))
      << ", \"start\": " << strprintf("%.9f", to_seconds(s.start))
      << ", \"end\": " << strprintf("%.9f", to_seconds(s.end));
    // A step without a message has no "message" key at all, so a reader must treat the key as
    // optional.
    if (!s.message.empty()) j << ", \"message\": " << json_string(s.message);
    j << "}";
  }
  // With no steps the bracket closes on the same line, giving "[]".
  j << (steps.empty() ? "]\n" : "\n  ]\n") << "}\n";
  return j.str();
}

}  // namespace sim::scenario
