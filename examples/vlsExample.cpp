// A small tour of what the store offers so far.
#include <cstdio>
#include <map>

#include "vls/vlsCom.h"

int main() {
    std::map<GUID, const char*> byId;
    byId[{0x00000100, 0, 0, {}}] = "second";
    byId[{0x00000001, 0, 0, {}}] = "first";
    std::printf("GUIDs in store order:\n");
    for (const auto& [id, name] : byId)
        std::printf("  %08X-%04X-%04X  %s\n", id.Data1, id.Data2, id.Data3, name);
    return 0;
}
