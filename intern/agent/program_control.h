// What the agent's parts ask of the program that runs them. The program
// implements it and hands it to the RPC methods and the signalling hooks; a
// process without a running program (the command line's own pass, tests)
// hands none, and nothing is asked.
#pragma once

namespace palvenor::agent {

class ProgramControl {
 public:
  virtual ~ProgramControl() = default;
  // Asks for one sync pass without waiting; a request already waiting
  // absorbs it.
  virtual void RequestSync() = 0;
};

// control's request for a pass; nothing when control is null.
inline void RequestSync(ProgramControl* control) {
  if (control != nullptr) control->RequestSync();
}

}  // namespace palvenor::agent
