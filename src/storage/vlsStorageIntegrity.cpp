// The structural check of an open database: the regions of the file in use
// (header, dictionary records, configured objects, free-list blocks) must
// not overlap. Sorted by start, two regions overlap exactly when some region
// overlaps its right neighbour, so one linear scan finds the first one.
// Every end is computed in 64 bits: a region near the top of the 32-bit
// range must not wrap round and hide the one after it.
#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "qo/zor/ReportFatalOutOfMemory.h"
#include "qo/zor/osdep/AbsTimeToString.h"
#include "qo/zor/osdep/CqoCS.h"
#include "qo/zor/osdep/FileUtil.h"
#include "qo/zor/osdep/RunTimer.h"
#include "qo/zor/osdep/SystemTime.h"
#include "vlsNeoAccess.h"
#include "vlsStorage.h"
#include "vlsStorageInternal.h"
#include "vlsTraceFormat.h"

using namespace vls_storage;
using Extent = CvlsNeoStorage::ExtentInfo;

namespace {

std::atomic<int32_t> s_RunTimer{-1};
Wendmark::CqoCS s_CS;

// Returned for whichever collision is found, even one between two free-list blocks where no schema
// is involved, so callers cannot tell the kinds apart from the code alone.
constexpr HRESULT kIncompatibleSchema = static_cast<HRESULT>(0x8004032A);
constexpr char kSigValidate[] = "HRESULT CvlsNeoStorage::ValidateDBStructuralIntegrity()";
constexpr char kUnknownWalk[] = "ValidateDBStructuralIntegrity - Unknown exception iterating over DB structures";

// GatherFreeList marks its blocks with -1; the header entry carries 0 and so counts as an object.
// A record gathered with the ID -1 would be reported as a free block.
bool IsFreeBlock(const Extent& e) { return e.neoID == -1; }

// Appends the region of every stored record of `classID` and its subclasses.
void GatherRecords(CNeoDatabase* db, NeoClassID classID, qo::zor::Vector<Extent>& out) {
    const CNeoSelect select(classID, true, nullptr, nullptr);
    TNeoSwizzler<CNeoIterator> it = db->getIterator(select);
    TNeoSwizzler<CNeoPersist> record;
    for (bool more = it->currentObject(record); more && record; more = it->nextObject(record)) {
        // The hook simulates a failed allocation in mid-walk, which takes the out-of-memory path
        // of ValidateDBStructuralIntegrity.
        if (qo::zor::TestHookFails(kPtIntegrityRecord)) throw std::bad_alloc();
        Extent e;
        e.start = record->getFileMark();
        // The length of a record depends on the format it is written in, so the database's output
        // format has to be passed.
        e.length = record->getFileLength(db->getOutputFormat());
        e.neoID = record->getID();
        e.classID = record->getClassID();
        CNeoString name;
        record->getClassName(name);
        e.className = name.str();
        out.push_back(std::move(e));
    }
}

// Walks the linked nodes of the free list, each holding several blocks, and adds one extent per
// block. When no free-list root is found nothing is added, and the check goes on with the records
// alone.
void GatherFreeList(CNeoDatabase* db, qo::zor::Vector<Extent>& out) {
    TNeoSwizzler<CNeoFreeList> list;
    CNeoPersistGate gate;
    if (ENeoHead::getRoot(list, db, false, 5, &gate) && list) {
        for (CNeoFreeListNode* node = list->getFirstNode(); node; node = node->getNext()) {
            for (std::size_t i = 0; i < node->getCount(); ++i) {
                if (qo::zor::TestHookFails(kPtIntegrityFreeBlock)) throw std::bad_alloc();
                Extent e;
                e.start = node->getStart(i);
                e.length = node->getLength(i);
                e.neoID = -1;
                e.classID = -1;
                out.push_back(std::move(e));
            }
        }
    }
    gate.unBusyObject();
}

// The dictionary data of a class id, null when the class map has none.
CvlsNeoClassMap::DictionaryData* DictionaryOf(CvlsNeoClassMap& map, int32_t classID) {
    // A failed lookup and an empty result both become null, which SchemaMessage accepts for either
    // side.
    CvlsNeoClassMap::ClassData* data = nullptr;
    if (FAILED(map.GetClassData(classID, false, &data)) || !data) return nullptr;
    return data->m_pDictionary;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first measures, the second writes. The first pass uses up `args`,
// hence the copy. For a text of 3 characters `out` gets size 3 and the second pass is told 4, its
// terminator landing on the string's own. A formatting error (negative count) gives an empty
// string.
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

// Names both dictionaries when their paths differ, one when they agree or one side is null, and
// none when both are null. Each text ends in a newline, which the log writer below relies on.
std::string SchemaMessage(CvlsNeoClassMap::DictionaryData* a, CvlsNeoClassMap::DictionaryData* b) {
    if (a && b) {
        const std::string nameA = vlsNarrowText(a->m_Path), nameB = vlsNarrowText(b->m_Path);
        // Two classes of one dictionary collide with equal paths, compared without case; naming
        // that dictionary twice would suggest a conflict between two.
        if (qo::zor::osdep::CompareNoCase(nameA.c_str(), nameB.c_str()) != 0)
            return Format("Incompatible schema detected in \"%s (version %u)\" and \"%s (version %u)\"\n",
                          nameA.c_str(), a->m_SchemaVersion, nameB.c_str(), b->m_SchemaVersion);
    }
    if (CvlsNeoClassMap::DictionaryData* one = a ? a : b)
        return Format("Incompatible schema detected in \"%s (version %u)\"\n", vlsNarrowText(one->m_Path).c_str(),
                      one->m_SchemaVersion);
    return "Incompatible schema detected, but no specific DD can be identified as the source.\n";
}

// "[MM/DD/YYYY HH:MM:SS]" in local time.
std::string Stamp() {
    qo::zor::String text;
    qo::zor::osdep::AbsTimeToString(text, qo::zor::osdep::CurrentSystemTime(), u"[%m/%d/%Y", u"%H:%M:%S]", 0, 1,
                                    false, nullptr, 0);
    return vlsNarrowText(text);
}

}  // namespace

HRESULT CvlsNeoStorage::ValidateDBStructuralIntegrity() {
    if (m_bValidateIntegrity == 0) return S_OK;
    // Placed after the switch test, so a disabled check is not timed; it then covers the report as
    // well as the walk.
    qo::zor::osdep::ScopedRunTimer timer("vlsin::CvlsNeoStorage::ValidateDBStructuralIntegrity", s_RunTimer, s_CS);
    Trace(0x20, "CvlsNeoStorage::ValidateDBStructuralIntegrity - Validating DB structural integrity");

    qo::zor::Vector<Extent> extents;
    // The header takes bytes 0 to 255: a region starting at 255 collides with it, one at 256 does
    // not. It also keeps the list from ever being empty.
    extents.push_back(Extent{0, 256, 0, 1, "Database_Header"});
    try {
        CNeoDatabase* db = m_Database.get();
        // Thrown to share the catch-all below: a missing or closed database ends as
        // kStartupFailure, not as a passed check.
        if (!db || !db->isOpen()) throw kNeoErrIO;
        Trace(0x20, "ValidateDBStructuralIntegrity: enumerating vlsNeoDictionary objects");
        GatherRecords(db, 21, extents);
        Trace(0x20, "ValidateDBStructuralIntegrity: enumerating VlConfigured objects");
        // Both walks include subclasses, so the two class trees must stay disjoint: a record
        // gathered twice would collide with itself.
        GatherRecords(db, 20, extents);
        Trace(0x20, "ValidateDBStructuralIntegrity: enumerating free list");
        GatherFreeList(db, extents);
    } catch (const std::bad_alloc&) {
        // Handled ahead of the catch-all so that the caller gets E_OUTOFMEMORY rather than
        // kStartupFailure.
        ReportFatalOutOfMemory(kSigValidate);
        Trace(0x20, "ValidateDBStructuralIntegrity - Bad alloc iterating over DB structures");
        return E_OUTOFMEMORY;
    } catch (...) {
        Trace(0x1, kUnknownWalk);
        RtLog_listLog(0, kStartupFailure, 0, kUnknownWalk, "CvlsNeoStorage::ValidateDBStructuralIntegrity");
        return kStartupFailure;
    }

    std::sort(extents.begin(), extents.end(), [](const Extent& x, const Extent& y) { return x.start < y.start; });
    Trace(0x20, "ValidateDBStructuralIntegrity: searching for collisions");
    // Declared outside the loop because its final value tells the outcome: the left region of the
    // first colliding pair, or the last index when there is none.
    size_t at = 0;
    for (; at + 1 < extents.size(); ++at) {
        const Extent& a = extents[at];
        // With start 0xFFFFFF00 and length 0x200 the end is 0x100000100, so a neighbour at
        // 0xFFFFFF80 is caught; a 32-bit end would be 0x100 and miss it.
        if (uint64_t(extents[at + 1].start) < uint64_t(a.start) + uint64_t(a.length)) break;
    }
    if (at + 1 >= extents.size()) return S_OK;

    const Extent& a = extents[at];
    const Extent& b = extents[at + 1];
    std::string collision;
    CvlsNeoClassMap::DictionaryData* dictA = nullptr;
    CvlsNeoClassMap::DictionaryData* dictB = nullptr;
    if (!IsFreeBlock(a) && !IsFreeBlock(b)) {
        // Offsets are cast to match %d, so one from 2 GiB up prints as negative: 0x80000000
        // appears as -2147483648.
        collision = Format(
            "*** COLLISION DETECTED *** between two objects:\nNeoID:%d of class %s located at %d (%d) and NeoID:%d "
            "of class %s located at %d (%d)",
            a.neoID, a.className.c_str(), static_cast<int32_t>(a.start), static_cast<int32_t>(a.length), b.neoID,
            b.className.c_str(), static_cast<int32_t>(b.start), static_cast<int32_t>(b.length));
        // The dictionary of `b` is looked up once the class data of `a` is found; otherwise both
        // stay null and the message names no source.
        CvlsNeoClassMap::ClassData* data = nullptr;
        if (SUCCEEDED(m_ClassMap.GetClassData(a.classID, false, &data)) && data) {
            dictA = data->m_pDictionary;
            dictB = DictionaryOf(m_ClassMap, b.classID);
        }
    } else if (IsFreeBlock(a) != IsFreeBlock(b)) {
        // Sorted order may put either one first; the message names the object before the block
        // regardless.
        const Extent& object = IsFreeBlock(a) ? b : a;
        const Extent& block = IsFreeBlock(a) ? a : b;
        collision = Format(
            "*** COLLISION DETECTED *** between object with NeoID:%d of class %s located at %d (%d) and free-list "
            "%d (%d)",
            object.neoID, object.className.c_str(), static_cast<int32_t>(object.start),
            static_cast<int32_t>(object.length), static_cast<int32_t>(block.start),
            static_cast<int32_t>(block.length));
        (IsFreeBlock(a) ? dictB : dictA) = DictionaryOf(m_ClassMap, object.classID);
    } else {
        // Free blocks have no class, so both dictionaries stay null and the general schema message
        // is used.
        collision = Format("*** COLLISION DETECTED *** between free-list at \"%d (%d)\" and \"%d (%d)\"",
                           static_cast<int32_t>(a.start), static_cast<int32_t>(a.length),
                           static_cast<int32_t>(b.start), static_cast<int32_t>(b.length));
    }
    std::string schema = SchemaMessage(dictA, dictB);
    Trace(0x1, collision.c_str());

    qo::zor::String logPath;
    GetSchemaErrorLogPath(logPath);
    const std::string narrowLog = vlsNarrowText(logPath);
    // A log that cannot be opened does not change the result: the report below still goes out,
    // just without pointing to the file.
    if (FILE* log = std::fopen(narrowLog.c_str(), "a+")) {
        const std::string stamp = Stamp();
        std::fprintf(log, "%s %s\n", stamp.c_str(), collision.c_str());
        std::fprintf(log, "%s %s", stamp.c_str(), schema.c_str());
        std::fflush(log);
        std::fclose(log);
        // Added after the log is written, so the pointer to the file appears in the listed report
        // and not in the file itself.
        schema += "Please refer to \"";
        schema += narrowLog;
        schema += "\" file for more information.\n";
    }
    RtLog_listLog(0, kIncompatibleSchema, 0, schema.c_str(), "CvlsNeoStorage::ValidateDBStructuralIntegrity()");
    return kIncompatibleSchema;
}
