/*
 * Turns template source into a parsed program and renders it. An environment supplies the loader
 * and the filters; loading by name ends in the same parsing step as a source given directly.
 * Nothing is cached, so each load parses afresh, while copies of one `Template` share their
 * program.
 */
#include "kelvora/report/template/environment.hpp"

#include <fmt/format.h>

#include "kelvora/core/text.hpp"
#include "kelvora/report/template/builtin_filters.hpp"
#include "kelvora/report/template/evaluator.hpp"
#include "kelvora/report/template/parser.hpp"
#include "kelvora/report/template/syntax_tree.hpp"

namespace kelvora::report {

namespace {

bool autoescape_for(std::string_view name) {
  return name.ends_with(".html") || name.ends_with(".j2");
}

}  // namespace

Environment::Environment(TemplateLoader loader)
    : loader_(std::move(loader)), filters_(detail::builtin_filters()) {}

void Environment::add_filter(std::string name, Filter filter) {
  filters_[std::move(name)] = std::move(filter);
}

Template Environment::get_template(std::string_view name) const {
  // Calling an empty `std::function` would throw `std::bad_function_call`, so an environment
  // without a loader reports the template as not found.
  std::optional<std::string> source = loader_ ? loader_(name) : std::nullopt;
  if (!source)
    throw TemplateError(fmt::format("template {} not found", kelvora::quoted(name)), "TemplateNotFound");
  return from_string(*source, std::string(name));
}

Template Environment::from_string(std::string_view source, std::string name) const {
  auto program = std::make_shared<detail::Program>();
  program->name = std::move(name);
  // Reads `program->name` because `name` has just been moved from.
  program->autoescape = autoescape_for(program->name);
  // The program gets its own copy of the filters, so later `add_filter` calls do not change it.
  program->filters = filters_;
  detail::parse(source, *program);
  return Template(std::move(program));
}

const std::string& Template::name() const { return program_->name; }

std::string Template::render(const Context& context) const {
  return detail::render(*program_, context);
}

}  // namespace kelvora::report
