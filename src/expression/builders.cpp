/*
 * Builds expression trees from ordinary C++ operators and a few named functions. Each call wraps
 * the operands' root nodes, held by shared pointer, in a new unary, binary or ternary node and
 * returns it as an Expression, so one subexpression can feed several parents without being
 * rebuilt. A plain number on either side becomes a scalar node built from the other operand's
 * metadata, and it keeps the position it was written in, which matters for subtraction, division
 * and comparisons. Checks happen in the node constructors, so a binary operator throws
 * std::runtime_error when, for example, the operands' units or labels clash.
 */
#include "corvane/expression.h"

namespace corvane {

namespace {

using Unary = ExpressionUnary::Operation;
using Binary = ExpressionBinary::Operation;

// Hands the operand's root pointer to the new node; the operand Expression itself stays usable and
// may be combined again.
Expression unary(Unary operation, const Expression& operand) {
    return Expression(std::make_shared<ExpressionUnary>(operation, operand.root));
}

// Left and right keep their order, so the node sees lhs as its first operand and rhs as its
// second.
Expression binary(Binary operation, const Expression& lhs, const Expression& rhs) {
    return Expression(std::make_shared<ExpressionBinary>(operation, lhs.root, rhs.root));
}

// The number becomes a scalar shaped like the expression, on the side it was written.
Expression binary(Binary operation, const Expression& lhs, double rhs) {
    // The scalar is built from the metadata of lhs and goes on the right, so x - 2 becomes
    // SUBTRACT(x, 2).
    auto scalar = std::make_shared<ExpressionScalar>(rhs, lhs.metadata());
    return Expression(std::make_shared<ExpressionBinary>(operation, lhs.root, std::move(scalar)));
}

// The mirror of the overload above: 2 - x becomes SUBTRACT(2, x), with the scalar built from the
// metadata of rhs.
Expression binary(Binary operation, double lhs, const Expression& rhs) {
    auto scalar = std::make_shared<ExpressionScalar>(lhs, rhs.metadata());
    return Expression(std::make_shared<ExpressionBinary>(operation, std::move(scalar), rhs.root));
}

}  // namespace

Expression operator-(const Expression& operand) { return unary(Unary::NEGATE, operand); }
Expression abs(const Expression& operand) { return unary(Unary::ABS, operand); }
Expression sqrt(const Expression& operand) { return unary(Unary::SQRT, operand); }
Expression log(const Expression& operand) { return unary(Unary::LOG, operand); }
Expression exp(const Expression& operand) { return unary(Unary::EXP, operand); }
// Builds a LOGICAL_NOT node; what values it yields is decided by ExpressionUnary.
Expression operator!(const Expression& operand) { return unary(Unary::LOGICAL_NOT, operand); }

Expression operator+(const Expression& lhs, const Expression& rhs) { return binary(Binary::ADD, lhs, rhs); }
Expression operator+(const Expression& lhs, double rhs) { return binary(Binary::ADD, lhs, rhs); }
Expression operator+(double lhs, const Expression& rhs) { return binary(Binary::ADD, lhs, rhs); }
Expression operator-(const Expression& lhs, const Expression& rhs) { return binary(Binary::SUBTRACT, lhs, rhs); }
Expression operator-(const Expression& lhs, double rhs) { return binary(Binary::SUBTRACT, lhs, rhs); }
Expression operator-(double lhs, const Expression& rhs) { return binary(Binary::SUBTRACT, lhs, rhs); }
Expression operator*(const Expression& lhs, const Expression& rhs) { return binary(Binary::MULTIPLY, lhs, rhs); }
Expression operator*(const Expression& lhs, double rhs) { return binary(Binary::MULTIPLY, lhs, rhs); }
Expression operator*(double lhs, const Expression& rhs) { return binary(Binary::MULTIPLY, lhs, rhs); }
Expression operator/(const Expression& lhs, const Expression& rhs) { return binary(Binary::DIVIDE, lhs, rhs); }
Expression operator/(const Expression& lhs, double rhs) { return binary(Binary::DIVIDE, lhs, rhs); }
Expression operator/(double lhs, const Expression& rhs) { return binary(Binary::DIVIDE, lhs, rhs); }
Expression operator>(const Expression& lhs, const Expression& rhs) { return binary(Binary::GREATER, lhs, rhs); }
Expression operator>(const Expression& lhs, double rhs) { return binary(Binary::GREATER, lhs, rhs); }
Expression operator>(double lhs, const Expression& rhs) { return binary(Binary::GREATER, lhs, rhs); }
Expression operator<(const Expression& lhs, const Expression& rhs) { return binary(Binary::LESS, lhs, rhs); }
Expression operator<(const Expression& lhs, double rhs) { return binary(Binary::LESS, lhs, rhs); }
Expression operator<(double lhs, const Expression& rhs) { return binary(Binary::LESS, lhs, rhs); }
Expression operator>=(const Expression& lhs, const Expression& rhs) { return binary(Binary::GREATER_EQUAL, lhs, rhs); }
Expression operator>=(const Expression& lhs, double rhs) { return binary(Binary::GREATER_EQUAL, lhs, rhs); }
Expression operator>=(double lhs, const Expression& rhs) { return binary(Binary::GREATER_EQUAL, lhs, rhs); }
Expression operator<=(const Expression& lhs, const Expression& rhs) { return binary(Binary::LESS_EQUAL, lhs, rhs); }
Expression operator<=(const Expression& lhs, double rhs) { return binary(Binary::LESS_EQUAL, lhs, rhs); }
Expression operator<=(double lhs, const Expression& rhs) { return binary(Binary::LESS_EQUAL, lhs, rhs); }
// Returns an Expression, not a bool: comparing two expressions builds a node whose values are 1.0,
// 0.0 or NaN per element, as ExpressionBinary::apply computes them.
Expression operator==(const Expression& lhs, const Expression& rhs) { return binary(Binary::EQUAL, lhs, rhs); }
Expression operator==(const Expression& lhs, double rhs) { return binary(Binary::EQUAL, lhs, rhs); }
Expression operator==(double lhs, const Expression& rhs) { return binary(Binary::EQUAL, lhs, rhs); }
Expression operator!=(const Expression& lhs, const Expression& rhs) { return binary(Binary::NOT_EQUAL, lhs, rhs); }
Expression operator!=(const Expression& lhs, double rhs) { return binary(Binary::NOT_EQUAL, lhs, rhs); }
Expression operator!=(double lhs, const Expression& rhs) { return binary(Binary::NOT_EQUAL, lhs, rhs); }
// Because they are overloaded, && and || lose short-circuiting: both operand expressions are built
// before the call, and the node computes both operands for every record.
Expression operator&&(const Expression& lhs, const Expression& rhs) { return binary(Binary::LOGICAL_AND, lhs, rhs); }
Expression operator&&(const Expression& lhs, double rhs) { return binary(Binary::LOGICAL_AND, lhs, rhs); }
Expression operator&&(double lhs, const Expression& rhs) { return binary(Binary::LOGICAL_AND, lhs, rhs); }
Expression operator||(const Expression& lhs, const Expression& rhs) { return binary(Binary::LOGICAL_OR, lhs, rhs); }
Expression operator||(const Expression& lhs, double rhs) { return binary(Binary::LOGICAL_OR, lhs, rhs); }
Expression operator||(double lhs, const Expression& rhs) { return binary(Binary::LOGICAL_OR, lhs, rhs); }

// The condition comes first, then the value used where it holds, then the value used where it does
// not; any checks are left to ExpressionTernary.
Expression ifelse(const Expression& condition, const Expression& if_true, const Expression& if_false) {
    return Expression(std::make_shared<ExpressionTernary>(ExpressionTernary::Operation::IFELSE, condition.root,
                                                          if_true.root, if_false.root));
}

}  // namespace corvane
