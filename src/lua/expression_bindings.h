#ifndef CORVANE_SRC_LUA_EXPRESSION_BINDINGS_H
#define CORVANE_SRC_LUA_EXPRESSION_BINDINGS_H

// Expressions for scripts: the `Expression` usertype, the operators shared by BinaryFile and
// Expression values, and the expression functions of the table `corvane`.

#include <span>

#include "corvane/expression.h"
#include "lua/usertype.h"

namespace corvane::lua {

// __add, __sub, __mul, __div, __unm, __band, __bor and __bnot, in that order; each builds an
// Expression from BinaryFile or Expression values and, for two operands, a number on either side.
std::span<const Method> expression_operators();

// An Expression value as it is (a copy of its handle), a BinaryFile value as the expression over
// its file; anything else is refused with "Cannot build expression: operand must be an
// expression or a binary file".
Expression to_expression(lua_State* L, int index);

// a <operation> b for the values at `a` and `b`: a number on one side is combined with the
// expression on the other; two numbers are refused like any other non-expression.
Expression apply_binary_operator(lua_State* L, ExpressionBinary::Operation operation, int a, int b);

}  // namespace corvane::lua

#endif
