#ifndef CORVANE_SRC_DATABASE_IDENTIFIER_H
#define CORVANE_SRC_DATABASE_IDENTIFIER_H

#include <string>

namespace corvane {

// Not empty, and only ASCII letters, digits and '_'. A name checked by this rule is still quoted
// when it enters SQL text: a word like Order or Group is a valid name but a keyword to the engine.
bool is_valid_identifier(const std::string& name);

}  // namespace corvane

#endif
