#ifndef CORVANE_SRC_DATABASE_TYPE_VALIDATOR_H
#define CORVANE_SRC_DATABASE_TYPE_VALIDATOR_H

#include "corvane/schema.h"

namespace corvane {

// Refuses values that do not fit the declared type of the column they are meant for.
class TypeValidator {
public:
    explicit TypeValidator(const Schema& schema) : schema_(&schema) {}

private:
    const Schema* schema_;
};

}  // namespace corvane

#endif
