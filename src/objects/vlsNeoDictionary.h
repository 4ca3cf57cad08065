// CvlsNeoDictionary: the record a database keeps per dictionary it was built
// with (kit class 21). It holds the dictionary's GUID and the two schema
// versions the database last recorded for it; the storage creates, finds and
// rewrites these records when it brings a database in line with the
// installed dictionaries.
//
// The class registers itself with the kit when this file's static
// initialiser runs and leaves the kit's table in its finaliser. A static
// library drops an object file nothing refers to, and with it that
// initialiser: whatever needs the registration (the storage) must refer to
// a symbol of this file.
//
// The kit holds values by tag, so the offsets given with the members are
// recorded and not used for storage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "neo/NeoKit.h"

class CvlsNeoDictionary : public CNeoPersist {
public:
    static constexpr NeoClassID kClassID = 21;
    static constexpr const char* kClassName = "CvlsNeoDictionary";

    // The members: name, member type, offset given to the kit, tag.
    struct MemberDef {
        const char* name;
        uint16_t type;
        std::size_t offset;
        NeoTag tag;
    };
    static constexpr MemberDef kMembers[3] = {
        {"Identifier", 0xE0C1, 28, 0xE0C10001},
        {"MetaDataSchemaVersion", 0x58C0, 44, 0x58C00002},
        {"DataSchemaVersion", 0x58C0, 48, 0x58C00003},
    };

    CvlsNeoDictionary() : CNeoPersist(kClassID) {}
    ~CvlsNeoDictionary() override = default;

    // The kit's factory: a fresh record that holds GUID_NULL, 0 and 0.
    static void New(CNeoSwizzler& out);
    NeoClassID getClassID() const override { return kClassID; }
    CNeoRecordMember* getMembers() const { return FMembers; }

    // Registers the metaclass (once) and gives it its member list, joined
    // with `inherited`; answers the list.
    static CNeoRecordMember* InitMetaClass(CNeoRecordMember* inherited, NeoClassID classID);

    static CNeoMetaSwizzler FMeta;
    static CNeoRecordMember* FMembers;
    static bool FMetaInited;
};
