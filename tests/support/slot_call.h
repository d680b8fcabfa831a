// Calling an operation as a host does: slot i of the table the object's first word points to,
// called with the object and the slot's arguments, whatever the class declares.
#pragma once

#include <cstdint>
#include <cstring>

#include "dklink/dklink.h"

namespace dk::test {

template <typename... Args>
std::uint32_t callSlot(dkLLCommObject* object, int slot, Args... args) {
    std::uintptr_t table = 0;
    std::memcpy(&table, static_cast<const void*>(object), sizeof table);
    std::uintptr_t entry = 0;
    std::memcpy(&entry, reinterpret_cast<const void*>(table + slot * sizeof(void*)), sizeof entry);
    using Operation = std::uint32_t (*)(dkLLCommObject*, Args...);
    return reinterpret_cast<Operation>(entry)(object, args...);
}

}  // namespace dk::test
