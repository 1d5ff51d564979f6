#ifndef CORVANE_SRC_ELEMENTS_COLUMN_METADATA_H
#define CORVANE_SRC_ELEMENTS_COLUMN_METADATA_H

#include "corvane/attribute_metadata.h"
#include "corvane/schema.h"

namespace corvane {

// A column as the metadata listings describe it, without foreign-key information: the value
// columns of every kind of group are described this way.
ScalarMetadata column_metadata(const ColumnDefinition& column);

}  // namespace corvane

#endif
