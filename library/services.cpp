#include "library/services.h"

#include "library/export_json.h"

#include <cstdio>
#include "sorvat_text.h"

namespace sorvat {

void JsonObjectWriter::key(std::string_view name) {
  if (members_) text_ += ',';
  members_ = true;
  text_ += text::json_quoted(name);
  text_ += ':';
}

void JsonObjectWriter::string(std::string_view value) { text_ += text::json_quoted(value); }
void JsonObjectWriter::number(double value) { text_ += text::json_number(value); }

std::string stretches_json(std::span<const Stretch> stretches) {
  std::string out = "[";
  for (size_t i = 0; i < stretches.size(); i++) {
    if (i) out += ',';
    out += "{\"start\":" + text::json_number(stretches[i].start) + ",\"end\":" + text::json_number(stretches[i].end) +
           ",\"speaker\":" + std::to_string(stretches[i].speaker) + "}";
  }
  return out + "]";
}

std::string problem_json(const Problem &problem) {
  std::string args = "{";
  bool first = true;
  for (const auto &[name, value] : problem.args) {
    if (!first) args += ',';
    first = false;
    args += text::json_quoted(name) + ":" + text::json_quoted(value);
  }
  args += '}';
  return "{\"key\":" + text::json_quoted(problem.key) + ",\"args\":" + args +
         ",\"detail\":" + text::json_quoted(problem.detail) + "}";
}

std::optional<std::string> AppServices::serialize_stretches_field(
    JsonObjectWriter &writer, std::string_view name, std::span<const Stretch> stretches) {
  writer.key(name);
  writer.raw(stretches_json(stretches));
  return std::nullopt;
}

std::optional<std::string> AppServices::serialize_problem_field(
    JsonObjectWriter &writer, const std::optional<Problem> &problem) {
  writer.key("problem");
  writer.raw(problem ? problem_json(*problem) : "null");
  return std::nullopt;
}

std::function<bool()> quiet_check(const AppServices &services, uint32_t job_id) {
  return [&services, job_id] { return services.is_quiet_job(job_id); };
}

}  // namespace sorvat
