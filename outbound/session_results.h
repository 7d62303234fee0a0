// Sessions that ended in a refusal the call queue must count: the remote
// refused our password, another system answered our call, or a caller gave
// a wrong password.
#pragma once

namespace korvex {

enum class SessionRefusal : int {
  kRemoteRefusedPassword = 1,  // calling: the answerer said "Password Error"
  kWrongSystem = 2,            // calling: the called address was not among the answerer's
  kCallerBadPassword = 3,      // answering: the caller's password was wrong
};

}  // namespace korvex
