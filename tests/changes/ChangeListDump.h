// A full text form of a change list for comparisons: header, every record
// with every field the stream carries, nested lists indented. Values print
// as their type code and the bytes of their byte-stream form.
#pragma once

#include <cstdio>
#include <string>

#include "support/MemoryStreams.h"
#include "support/Ref.h"
#include "support/vlsChangeFakes.h"
#include "vlsAddChildObjectChange.h"
#include "vlsAddObjectChange.h"
#include "vlsChangeList.h"
#include "vlsModifyObjectChange.h"
#include "vlsRemoveObjectChange.h"
#include "vlsString.h"
#include "vlsValue.h"

namespace changetest {

// An i32 prints as a plain decimal, so 5 gives 5. Other types print t, the type code and a colon,
// then two hex digits for each saved byte, so a u32 starts with t2: and can't be taken for an i32
// of the same value.
inline std::string ValueDump(const vlsValue& v) {
    if (v.type == vlsI32Type) return std::to_string(v.i32);
    support::Ref<support::ByteOutputStream> out(new support::ByteOutputStream);
    vlsSaveValue(out.get(), &v);
    std::string text = "t" + std::to_string(v.type) + ":";
    char buf[4];
    for (uint8_t b : out->bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        text += buf;
    }
    return text;
}

struct DumpOptions {
    bool oldValues = false;     // not carried by a stream
    bool addResults = false;    // add and add-child apply results are not carried either
};

// Builds the text by walking one record table after another, then calls itself for the list inside
// each composite. The list stays locked from the first read to the last, nested lists included, so
// a return added in between would have to unlock first.
inline std::string DumpList(IvlsChangeList* list, const DumpOptions& options = {},
                            const std::string& indent = "") {
    using support::HrText;
    using support::Tag;
    std::string out;
    auto* impl = dynamic_cast<CvlsChangeList*>(list);
    // Lock and the record tables are reached through the implementation class, so another
    // implementation of the interface gets a single marker line.
    if (!impl) return indent + "<foreign list>\n";
    impl->Lock(TRUE);
    vlsChangeSource src{};
    list->GetSource(&src);
    DWORD number = 0;
    list->GetChangeNumber(&number);
    WCHAR* group = nullptr;
    list->GetGroupName(&group);
    // A null group name prints like an empty one. The copy is made before the block is freed.
    std::u16string g = group ? group : u"";
    vlsFreeString(group);
    std::u16string name(src.name);
    out += indent + "list n=" + std::to_string(number) + " group=" + std::string(g.begin(), g.end()) +
           " kind=" + std::to_string(src.kind) + " id=" + Tag(src.id) +
           " name=" + std::string(name.begin(), name.end()) + "\n";
    // The table number decides the record type: 0 add, 1 add-child, 2 remove, 3 modify. The casts
    // below rely on it. Removals are printed after modifications, so the output doesn't follow the
    // table numbers.
    for (auto& e : impl->GetRecords(0)) {
        auto* r = dynamic_cast<CvlsAddObjectChange*>(e.second);
        out += indent + " add " + Tag(r->GetObjectID()) + " class " + Tag(r->GetClassID()) +
               " flag " + std::to_string(r->GetAddFlag());
        // Left out by default, since a list read back from a stream has lost these results and
        // could differ from its source.
        if (options.addResults) out += " hr " + HrText(r->GetApplyResult());
        out += "\n";
    }
    for (auto& e : impl->GetRecords(1)) {
        auto* r = dynamic_cast<CvlsAddChildObjectChange*>(e.second);
        out += indent + " child " + Tag(r->GetObjectID()) + " parent " + Tag(r->GetParentID()) +
               " path";
        for (const vlsChildPathEntry& p : r->GetPath())
            out += " " + std::to_string(p.id) + "/" + std::to_string(p.index);
        if (options.addResults) out += " hr " + HrText(r->GetApplyResult());
        out += "\n";
    }
    for (auto& e : impl->GetRecords(3)) {
        auto* r = dynamic_cast<CvlsModifyObjectChange*>(e.second);
        out += indent + " modify " + Tag(r->GetObjectID()) + " class " + Tag(r->GetClassID()) +
               " hr " + HrText(r->GetApplyResult()) + " failed " +
               std::to_string(r->GetFailedIndex()) + " quiet " +
               std::to_string(r->IsNotificationSuppressed()) + "\n";
        for (DWORD i = 0; i < r->GetCount(); ++i) {
            out += indent + "  " + std::to_string(r->GetIDs()[i]) + " = " +
                   ValueDump(r->GetNewValues()[i]);
            if (options.oldValues) out += " was " + ValueDump(r->GetOldValues()[i]);
            out += "\n";
        }
    }
    for (auto& e : impl->GetRecords(2)) {
        auto* r = dynamic_cast<CvlsRemoveObjectChange*>(e.second);
        out += indent + " remove " + Tag(r->GetObjectID()) + " class " + Tag(r->GetClassID()) +
               " hr " + HrText(r->GetApplyResult()) + "\n";
    }
    for (CvlsChange* c : impl->GetComposites()) {
        out += indent + " composite\n";
        // Two more spaces mark each level, and the options carry over to it.
        out += DumpList(c->GetChangeList(), options, indent + "  ");
    }
    impl->Lock(FALSE);
    return out;
}

}  // namespace changetest
