#ifndef CORVANE_SRC_EXPRESSION_RELEASE_OPERANDS_H
#define CORVANE_SRC_EXPRESSION_RELEASE_OPERANDS_H

#include <initializer_list>
#include <memory>

#include "corvane/expression.h"

namespace corvane {

// For a node's destructor: lets go of its operands without recursing. An operand whose last
// holder this was is destroyed by the outermost call on the thread, in a loop, so destroying a
// tree takes a few stack frames whatever its depth.
void release_operands(std::initializer_list<std::shared_ptr<ExpressionNode>*> operands) noexcept;

}  // namespace corvane

#endif
