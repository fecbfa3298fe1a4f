// A visitor made of one lambda per kind: std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v).
// Without a catch-all lambda, a kind left out does not compile.
#pragma once

namespace sim::scenario {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang before 17 deduces no aggregate's arguments

}  // namespace sim::scenario
