#include "server/failed_request.h"

#include "records/protocol.h"

#include <algorithm>
#include <cstring>

namespace {

// Walks the strings and integers of a body without leaving it.
class BodyWalk {
  public:
    explicit BodyWalk(std::string& body) : body(body) {}
    bool skip(size_t n) {
        if (n > body.size() - position) {
            return false;
        }
        position += n;
        return true;
    }
    // The text at the position, which moves past its NUL; false at the end.
    bool text(std::string_view& out) {
        if (position >= body.size()) {
            return false;
        }
        size_t end = body.find('\0', position);
        if (end == std::string::npos) {
            end = body.size();
        }
        out = std::string_view(body).substr(position, end - position);
        position = std::min(end + 1, body.size());
        return true;
    }
    bool skipText() {
        std::string_view ignored;
        return text(ignored);
    }
    void maskText() {
        size_t start = position;
        std::string_view ignored;
        if (text(ignored)) {
            std::fill_n(body.begin() + (long)start, ignored.size(), '*');
        }
    }

  private:
    std::string& body;
    size_t position = 0;
};

// Login: int32 version, int32 disk serial, id, password. Employee insert: name, then
// the Employee (id, name, password, ...); update: name, int32 oid, then the Employee.
void maskPasswords(int4 command, std::string& body) {
    BodyWalk walk(body);
    if (command == cmdLogin) {
        if (walk.skip(8) && walk.skipText()) {
            walk.maskText();
        }
        return;
    }
    if (command != cmdInsert && command != cmdUpdate) {
        return;
    }
    std::string_view name;
    if (!walk.text(name) || name != "Employee") {
        return;
    }
    if ((command == cmdInsert || walk.skip(4)) && walk.skipText() && walk.skipText()) {
        walk.maskText();
    }
}

}  // namespace

FailedRequest describeFailedRequest(int4 command, const char* body, int4 length,
                                    int4 readPosition) {
    FailedRequest out;
    if (body == nullptr || length <= 0) {
        return out;
    }
    size_t size = (size_t)length;
    size_t nameLength = 0;
    while (nameLength < size && nameLength < failedRequestKeptBytes &&
           body[nameLength] >= 32 && body[nameLength] < 127) {
        nameLength += 1;
    }
    out.errMsg.assign(body, nameLength);

    size_t read = (size_t)std::clamp(readPosition, 0, length);
    // Only the part that may be kept is copied and masked; a password cut by the end
    // of that part is masked as far as it goes.
    out.errBuf.assign(body, std::min(read, failedRequestKeptBytes));
    maskPasswords(command, out.errBuf);
    return out;
}
