// The message list as the main window hosts it rather than merely opens it: the message
// poll refreshes it while it is up. The main window knows it only through this interface.
#pragma once

class MessageList {
  public:
    virtual ~MessageList() = default;
    virtual void loadEmpMsgList() = 0;
};
