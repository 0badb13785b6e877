/*
 * Keeps the registry of logged-in rows under one mutex: add first drops any earlier row of the
 * same connection through removeLocked, then stamps the next serial and appends, and each addition
 * or removal is passed to the listener while the lock is still held.
 */
#include "server/logins.h"

#include <algorithm>

LoginRegistry loginRegistry;

nat8 LoginRegistry::add(LoginRow row) {
    std::lock_guard<std::mutex> guard(mutex);
    // Calls removeLocked rather than remove because the mutex is already held here.
    removeLocked(row.connection);
    // Pre-increment from 0 makes the first serial 1.
    row.serial = ++lastSerial;
    list.push_back(row);
    if (listener != nullptr) {
        listener->loginAdded(row);
    }
    return row.serial;
}

bool LoginRegistry::remove(const void* connection) {
    std::lock_guard<std::mutex> guard(mutex);
    return removeLocked(connection);
}

bool LoginRegistry::removeLocked(const void* connection) {
    auto row = std::find_if(list.begin(), list.end(),
                            [connection](const LoginRow& r) { return r.connection == connection; });
    if (row == list.end()) {
        return false;
    }
    LoginRow removed = std::move(*row);
    list.erase(row);
    if (listener != nullptr) {
        listener->loginRemoved(removed);
    }
    return true;
}

std::vector<LoginRow> LoginRegistry::rows() const {
    std::lock_guard<std::mutex> guard(mutex);
    return list;
}

size_t LoginRegistry::count() const {
    std::lock_guard<std::mutex> guard(mutex);
    return list.size();
}

void LoginRegistry::setListener(LoginListener* newListener) {
    std::lock_guard<std::mutex> guard(mutex);
    listener = newListener;
}
