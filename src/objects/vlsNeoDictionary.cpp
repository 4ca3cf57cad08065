#include "vlsNeoDictionary.h"

#include <new>

#include "vls/vlsCom.h"
#include "vlsNeoAccess.h"

// Destroyed at module unload: dropping the last reference takes the class
// out of the kit's table, so the table never points into unloaded code.
CNeoMetaSwizzler CvlsNeoDictionary::FMeta;
bool CvlsNeoDictionary::FMetaInited = false;
// Runs at module load, before any database is opened.
CNeoRecordMember* CvlsNeoDictionary::FMembers = CvlsNeoDictionary::InitMetaClass(nullptr, CvlsNeoDictionary::kClassID);

void CvlsNeoDictionary::New(CNeoSwizzler& out) {
    void* block = CNeoPersistBase::operator new(sizeof(CvlsNeoDictionary));
    CvlsNeoDictionary* record = nullptr;
    try {
        record = ::new (block) CvlsNeoDictionary();
    } catch (...) {
        CNeoPersistBase::operator delete(block, sizeof(CvlsNeoDictionary));
        throw;
    }
    if (out.get() != record) out.assign(record);
    // A fresh record reads as the constructor of a fixed-layout record would
    // leave it: no dictionary yet, version 0 twice.
    const GUID none = GUID_NULL;
    const uint32_t zero = 0;
    (void)record->setValue(kMembers[0].tag, kGuidDataType, &none);
    (void)record->setValue(kMembers[1].tag, kU32DataType, &zero);
    (void)record->setValue(kMembers[2].tag, kU32DataType, &zero);
}

CNeoRecordMember* CvlsNeoDictionary::InitMetaClass(CNeoRecordMember* inherited, NeoClassID classID) {
    if (!FMetaInited) {
        CNeoMetaClassBase* meta = new CNeoMetaClassBase(kClassID, kNeoRootSuper, kClassName, FMembers, &New,
                                                        CNeoPersistBase::KeyManager, nullptr, false);
        FMeta.setObject2(meta);
        FMetaInited = true;
    }
    FMeta->setName(kClassName);
    CNeoMember* list = nullptr;
    for (const MemberDef& def : kMembers) {
        CNeoMember* member = CNeoMember::GetByDataType(def.type, def.offset, def.tag, def.name);
        if (!member) continue;
        if (!list) list = member;
        else list->getLast()->setNext(member);
    }
    CNeoRecordMember* joined = CNeoRecordMember::JoinMembers(list, inherited);
    // The kit's member lists carry no name of their own; the metaclass
    // holds the class name set above.
    return CNeoPersistBase::CreateMetadata(joined, classID);
}
