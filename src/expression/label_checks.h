#ifndef CORVANE_SRC_EXPRESSION_LABEL_CHECKS_H
#define CORVANE_SRC_EXPRESSION_LABEL_CHECKS_H

#include <span>
#include <string>

#include "corvane/binary_metadata.h"

namespace corvane {

// The label that a pairwise scan (each label against every later one) reports first: the
// earliest label that occurs again later. Null when all differ. Linear time.
const std::string* first_duplicate_label(std::span<const std::string> labels);

// BinaryMetadata::validate with its messages and their order, but with labels checked by hashing,
// so that metadata with many labels is validated in linear time.
void validate_metadata(const BinaryMetadata& metadata);

}  // namespace corvane

#endif
