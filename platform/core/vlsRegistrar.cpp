// The registrar objects, the component enumerator and the exported
// functions that hand registrars out.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qo/zor/Check.h"
#include "vls/vlsCore.h"
#include "vls/vlsRegistrar.h"
#include "vlsCoreInternal.h"
#include "vlsRegistrarPoints.h"
#include "vlsRegistrarStore.h"

namespace vlscore {
namespace {

using StatePtr = std::shared_ptr<const StoreState>;

// Runs an operation that may meet std::bad_alloc inside the standard library.
template <class F>
HRESULT Guarded(F&& f) noexcept {
    try {
        // Only std::bad_alloc becomes an error code; since the function is noexcept, any other
        // exception ends the process.
        return f();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A vlsAlloc copy of an optional text (null when absent); false when out of
// memory.
bool CopyText(const std::optional<std::u16string>& text, WCHAR*& out) {
    out = nullptr;
    if (!text) return true;
    // A failure point that answers true takes the same way out as a failed allocation, here and in
    // the methods below.
    if (PointFails(points::kRecordText)) return false;
    out = NewWideCopy(text->data(), text->size());
    return out != nullptr;
}

// The texts FillRecord sets, for undoing a partly filled record.
void FreeRecordTexts(_vlsComponent2* r) {
    // FillRecord zeroes the record before it sets any text, so a text it never reached is null
    // here and free ignores it.
    free(r->name);
    free(r->path);
    if (r->type == vlsDictionaryComponent) {
        free(r->entryPointSuffix);
        free(r->dictionaryText1);
        free(r->dictionaryText2);
    } else if (r->type == vlsResourceExpertComponent) {
        free(r->pnpHandlers);
    }
    // The type must stay readable until now, because it decides which of the texts above are
    // freed.
    std::memset(r, 0, sizeof *r);
}

// Zeroes the record and fills every field of the component's type; on
// failure the record is zeroed again and holds no texts.
HRESULT FillRecord(const ComponentEntry& c, _vlsComponent2* r) {
    std::memset(r, 0, sizeof *r);
    r->size = sizeof *r;
    r->expertKind = c.expertKind;
    r->type = c.type;
    r->id = c.id;
    // The 64-bit time is split into halves: 0x01D9000012345678 gives high 0x01D90000 and low
    // 0x12345678.
    const uint64_t time = static_cast<uint64_t>(c.fileTime);
    r->fileTimeHigh = static_cast<uint32_t>(time >> 32);
    r->fileTimeLow = static_cast<uint32_t>(time);
    // The chain stops at the first copy that fails; the texts after it keep the null from the
    // memset, so the cleanup can free them all alike.
    bool ok = CopyText(c.name, r->name) && CopyText(c.path, r->path);
    if (c.type == vlsDictionaryComponent) {
        r->schemaVersion = c.schemaVersion;
        r->state = c.state;
        r->memberPatchBound = c.patchBound;
        ok = ok && CopyText(c.entryPointSuffix, r->entryPointSuffix) &&
             CopyText(c.dictionaryText1, r->dictionaryText1) &&
             CopyText(c.dictionaryText2, r->dictionaryText2);
    } else if (c.type == vlsResourceExpertComponent) {
        r->excluded = c.excluded;
        ok = ok && CopyText(c.pnpHandlers, r->pnpHandlers);
    } else {
        r->objectFlag1 = c.singleInstance;
        r->objectFlag2 = c.attributeNotifications;
    }
    if (ok) return S_OK;
    FreeRecordTexts(r);
    return E_OUTOFMEMORY;
}

// The atomic reference count of the registrar's objects; an object starts
// with its creator's reference and is deleted when the last goes.
class RefCount {
public:
    // Relaxed order is enough because a caller already holds a reference, so the object cannot
    // vanish during the call.
    ULONG Add() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    template <class T>
    ULONG Drop(T* owner) {
        // The release half publishes this thread's writes, and the acquire half lets the last
        // owner see those of the others before it deletes. After the delete only the local left
        // may be used, since this counter sits inside the deleted object.
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete owner;
        return left;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// ---- Enumerator -----------------------------------------------------------------

class ComponentEnumerator final : public IvlsEnumComponents {
public:
    ComponentEnumerator(StatePtr state, const std::vector<uint32_t>* positions, size_t next)
        : state_(std::move(state)), positions_(positions), next_(next) {}

    static HRESULT Make(StatePtr state, const std::vector<uint32_t>* positions, size_t next,
                        IvlsEnumComponents** out) {
        if (PointFails(points::kNewEnumerator)) return E_OUTOFMEMORY;
        // The new object's count starts at 1, and that reference passes to the caller through out,
        // so no AddRef is needed.
        auto* e = new (std::nothrow) ComponentEnumerator(std::move(state), positions, next);
        if (!e) return E_OUTOFMEMORY;
        *out = e;
        return S_OK;
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IvlsEnumComponents) return E_NOINTERFACE;
        *object = static_cast<IvlsEnumComponents*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return count_.Add(); }
    ULONG Release() override { return count_.Drop(this); }

    HRESULT Next(ULONG count, _vlsComponent2* records, ULONG* fetched) override {
        // Cleared before any check, so a failing call never leaves an old count behind.
        if (fetched) *fetched = 0;
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::Next, &answer)) return answer;
        if (!records) return E_POINTER;
        // Without fetched the caller can learn the outcome only from S_OK or S_FALSE, which is
        // enough for a single record but not for several.
        if (!fetched && count != 1) return E_INVALIDARG;
        // The lock spans both the filling and the advance, so two threads calling Next do not
        // receive the same entries.
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t left = positions_->size() - next_;
        // With 5 positions, next_ at 3 and a count of 4, left and n are 2, next_ moves to 5 and
        // the answer is S_FALSE. A count of 0 gives S_OK, even at the end.
        const size_t n = count < left ? count : left;
        for (size_t i = 0; i < n; ++i) {
            HRESULT hr = FillRecord(state_->components[(*positions_)[next_ + i]], &records[i]);
            // FillRecord has already cleaned record i, so only those before it are freed. next_
            // has not moved, so a repeated call starts with the same entry.
            if (FAILED(hr)) {
                for (size_t k = 0; k < i; ++k) FreeRecordTexts(&records[k]);
                return hr;
            }
        }
        next_ += n;
        if (fetched) *fetched = static_cast<ULONG>(n);
        return n == count ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG count) override {
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::Skip, &answer)) return answer;
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t left = positions_->size() - next_;
        // Comparing with what is left avoids an addition that could overflow. Skipping exactly to
        // the end is still S_OK; only a larger count ends there with S_FALSE.
        if (count > left) {
            next_ = positions_->size();
            return S_FALSE;
        }
        next_ += count;
        return S_OK;
    }

    HRESULT Reset() override {
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::Reset, &answer)) return answer;
        std::lock_guard<std::mutex> lock(mutex_);
        next_ = 0;
        return S_OK;
    }

    HRESULT Clone(IvlsEnumComponents** copy) override {
        if (copy) *copy = nullptr;
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::Clone, &answer)) return answer;
        if (!copy) return E_POINTER;
        // next_ must be read under the lock. The copy starts at the same position over the same
        // state, and the two move independently from then on.
        std::lock_guard<std::mutex> lock(mutex_);
        return Make(state_, positions_, next_, copy);
    }

private:
    // The destructor is private, so the object can be deleted only through Drop, not by a stray
    // delete or as a local variable.
    friend class RefCount;
    ~ComponentEnumerator() = default;

    RefCount count_;
    // Holding this pointer keeps the vector behind positions_ alive, even when the registrar that
    // made the enumerator is gone.
    const StatePtr state_;
    const std::vector<uint32_t>* const positions_;  // inside *state_
    std::mutex mutex_;                              // next_
    size_t next_;
};

// ---- Registrar ----------------------------------------------------------------------

class RegistrarObject final : public IvlsRegistrar,
                              public IvlsRegistrar2,
                              public IvlsDynamicRegistrar,
                              public IvlsDowngradeRegistrar,
                              public IvlsLegacyRegistrarEx {
public:
    // The object starts with one reference, which belongs to whoever creates it.
    RegistrarObject(std::shared_ptr<Store> store, RegistrarKey key)
        : store_(std::move(store)), key_(std::move(key)) {}

    // IUnknown (one implementation for every face)
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        void* face = nullptr;
        // IUnknown is always answered with the IvlsRegistrar face, so callers can compare IUnknown
        // pointers to tell whether two faces are one object. These two identifiers are also
        // answered without asking InterfaceAnswered.
        if (iid == IID_IUnknown || iid == IID_IvlsRegistrar) {
            face = static_cast<IvlsRegistrar*>(this);
        } else if (!InterfaceAnswered(iid)) {
            return E_NOINTERFACE;
        } else if (iid == IID_IvlsRegistrar2) {
            // Each base has its own address inside the object, and a void pointer cannot be
            // adjusted later, so the cast must name the exact face that was asked for.
            face = static_cast<IvlsRegistrar2*>(this);
        } else if (iid == IID_IvlsDynamicRegistrar) {
            face = static_cast<IvlsDynamicRegistrar*>(this);
        } else if (iid == IID_IvlsDowngradeRegistrar) {
            face = static_cast<IvlsDowngradeRegistrar*>(this);
        } else if (iid == IID_IvlsLegacyRegistrarEx) {
            face = static_cast<IvlsLegacyRegistrarEx*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        *object = face;
        return S_OK;
    }
    ULONG AddRef() override { return count_.Add(); }
    ULONG Release() override { return count_.Drop(this); }

    // IvlsRegistrar
    HRESULT GetConfigurationPath(WCHAR** path) override {
        if (path) *path = nullptr;
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::GetConfigurationPath, &answer)) return answer;
        if (!path) return E_POINTER;
        return Guarded([&]() -> HRESULT {
            StatePtr state = store_->Current();
            const RegistrarSettings settings = SettingsOf(*state, key_);
            // The read-only setting is answered before any path is worked out, so it applies even
            // when no path is set.
            if (settings.readOnly) return VLS_E_FILE_READONLY;
            // Declared outside the condition because value may point to it until the copy at the
            // end.
            std::u16string machine;
            if (settings.configurationPath) machine = MachineConfigurationPath(*settings.configurationPath);
            // A configured path wins over the registrar's own URL, which only a named registrar
            // has as a fallback.
            const std::u16string* value = settings.configurationPath ? &machine
                                          : key_.kind == RegistrarKey::Named ? &key_.url
                                                                             : nullptr;
            // With neither a setting nor a URL the call succeeds and leaves the path null, so
            // callers must test the pointer as well as the result.
            if (!value) return S_OK;
            const std::string narrow = WideToUtf8(value->c_str());
            struct stat st;
            // Only a file that exists and cannot be written counts as read-only; when stat fails,
            // for instance because there is no file yet, the path is returned as usual.
            if (stat(narrow.c_str(), &st) == 0 && access(narrow.c_str(), W_OK) != 0)
                return VLS_E_FILE_READONLY;
            if (PointFails(points::kPathText)) return E_OUTOFMEMORY;
            *path = NewWideCopy(value->data(), value->size());
            return *path ? S_OK : E_OUTOFMEMORY;
        });
    }

    HRESULT SetConfigurationPath(const WCHAR* path) override {
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::SetConfigurationPath, &answer)) return answer;
        // A path with content must start with '/'. Null and empty texts pass and reach Write as an
        // unset value.
        if (path && *path && *path != u'/') return E_INVALIDARG;
        return Guarded([&]() -> HRESULT {
            std::optional<std::string> value;
            if (path && *path) {
                if (PointFails(points::kWriteValue)) return E_OUTOFMEMORY;
                value = WideToUtf8(StoredConfigurationPath(path).c_str());
            }
            return store_->Write(key_, Store::Field::ConfigurationPath, value);
        });
    }

    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }

    HRESULT GetComponent(vlsID id, _vlsComponent2* record) override {
        // Zeroed before any check, so after a failure the caller finds no stale text pointers to
        // free.
        if (record) std::memset(record, 0, sizeof *record);
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::GetComponent, &answer)) return answer;
        if (!record) return E_POINTER;
        // The entry found below lies inside this state, so the pointer must be held until
        // FillRecord has copied it.
        StatePtr state = store_->Current();
        const ComponentEntry* c = state->Find(id);
        if (!c) return E_INVALIDARG;
        return FillRecord(*c, record);
    }

    HRESULT EnumComponents(vlsComponentType type, IvlsEnumComponents** e) override {
        if (e) *e = nullptr;
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::EnumComponents, &answer)) return answer;
        if (!e) return E_POINTER;
        StatePtr state = store_->Current();
        const std::vector<uint32_t>* positions = state->OfType(type);
        // An absent list means the type is refused. A list that is present but empty still gives
        // an enumerator, whose Next answers S_FALSE when asked for a record.
        if (!positions) return E_INVALIDARG;
        // Moving the shared pointer does not move the state it points to, so positions stays valid
        // inside the enumerator.
        return ComponentEnumerator::Make(std::move(state), positions, 0, e);
    }

    // IvlsRegistrar2
    HRESULT Registrar2Reserved3() override { return E_NOTIMPL; }
    HRESULT Registrar2Reserved4() override { return E_NOTIMPL; }
    HRESULT Registrar2Reserved5() override { return E_NOTIMPL; }
    HRESULT Registrar2Reserved6() override { return E_NOTIMPL; }

    HRESULT GetSchemaVersion(ULONG* version) override {
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::GetSchemaVersion, &answer)) return answer;
        if (!version) return E_POINTER;
        return Guarded([&]() -> HRESULT {
            const RegistrarSettings settings = SettingsOf(*store_->Current(), key_);
            // When no version is set the caller's variable keeps its old value and the call still
            // succeeds, so it should hold a default beforehand.
            if (settings.schemaVersion) *version = *settings.schemaVersion;
            return S_OK;
        });
    }

    HRESULT SetSchemaVersion(ULONG version) override {
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::SetSchemaVersion, &answer)) return answer;
        return Guarded([&]() -> HRESULT {
            std::optional<std::string> value;
            // 0xFFFFFFFF is passed to Write as an unset value; other versions go as decimal text,
            // so 2 becomes "2".
            if (version != 0xFFFFFFFFu) {
                if (PointFails(points::kWriteValue)) return E_OUTOFMEMORY;
                value = std::to_string(version);
            }
            return store_->Write(key_, Store::Field::SchemaVersion, value);
        });
    }

    HRESULT GetDatabaseCacheSize(ULONG* bytes) override {
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::GetDatabaseCacheSize, &answer)) return answer;
        if (!bytes) return E_POINTER;
        return Guarded([&]() -> HRESULT {
            const RegistrarSettings settings = SettingsOf(*store_->Current(), key_);
            // Unlike the schema version, a missing cache size is reported as an error.
            if (!settings.cacheMemory) return E_FAIL;
            *bytes = *settings.cacheMemory;
            return S_OK;
        });
    }

    // IvlsDynamicRegistrar
    HRESULT GetComponentsForID(vlsComponentType type, vlsID id, ULONG* count,
                               vlsID** ids) override {
        if (count) *count = 0;
        if (ids) *ids = nullptr;
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::GetComponentsForID, &answer)) return answer;
        if (!count || !ids) return E_POINTER;
        StatePtr state = store_->Current();
        auto it = state->bindings.find(id);
        // An id without bindings is no error: the answer is S_OK with a count of 0 and a null
        // array, as it is when no binding has the wanted type.
        if (it == state->bindings.end()) return S_OK;
        size_t n = 0;
        // The first pass counts the matches, each comparison adding 0 or 1, so that the array can
        // be allocated in one piece. The state is const and held here, so the second pass finds
        // the same n.
        for (const Binding& b : it->second) n += b.type == type;
        if (n == 0) return S_OK;
        if (PointFails(points::kBoundIds)) return E_OUTOFMEMORY;
        auto* out = static_cast<vlsID*>(std::malloc(n * sizeof(vlsID)));
        if (!out) return E_OUTOFMEMORY;
        size_t k = 0;
        for (const Binding& b : it->second)
            if (b.type == type) out[k++] = b.component;
        *ids = out;
        *count = static_cast<ULONG>(n);
        return S_OK;
    }

    // IvlsDowngradeRegistrar
    HRESULT GetPreviousDictionaries(const vlsStartupOptions* /*options*/, ULONG* count,
                                    WCHAR*** paths) override {
        if (count) *count = 0;
        if (paths) *paths = nullptr;
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::GetPreviousDictionaries, &answer)) return answer;
        if (!count || !paths) return E_POINTER;
        return Guarded([&]() -> HRESULT { return PreviousDictionaries(count, paths); });
    }

    HRESULT DefaultStorageCreated(const vlsStartupOptions* /*options*/) override {
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::DefaultStorageCreated, &answer)) return answer;
        return Guarded([&]() -> HRESULT {
            const std::string copy = SystemDirectory() + "Last/" + kStoreFileName;
            // A missing file or folder means there is no copy left to remove, which is the wanted
            // result, so it counts as success.
            if (unlink(copy.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return S_OK;
            // errno still comes from unlink, so no other call may be placed between the two lines.
            return errno == EACCES || errno == EPERM ? E_ACCESSDENIED : E_FAIL;
        });
    }

    // IvlsLegacyRegistrarEx
    HRESULT CacheWritten() override {
        HRESULT answer;
        if (SeamAnswers(RegistrarOp::CacheWritten, &answer)) return answer;
        return S_OK;
    }

private:
    friend class RefCount;
    ~RegistrarObject() = default;

    // Reads the store file kept in the Last folder, parses it into a state of its own and lists
    // the files that its components name there. The outputs are set only at the very end, so on
    // failure they keep the zero and null given by the caller.
    HRESULT PreviousDictionaries(ULONG* count, WCHAR*** paths) {
        const std::string folder = SystemDirectory() + "Last/";
        if (PointFails(points::kPreviousStore)) return E_OUTOFMEMORY;
        std::string text;
        HRESULT hr = ReadWholeFile(folder + kStoreFileName, text, nullptr);
        // S_FALSE is not a failure code, so it must be tested apart; it ends the call with S_OK
        // and an empty list.
        if (hr == S_FALSE) return S_OK;
        if (FAILED(hr)) return hr;
        StoreState previous;
        hr = ParseStore(text, false, previous);
        if (FAILED(hr)) return hr;

        // Only regular files of the folder itself, named by their file name:
        // these modules are loaded as code later.
        std::vector<std::string> found;
        for (uint32_t position : previous.ofType[0]) {
            const ComponentEntry& c = previous.components[position];
            // A component without a path names no file, so it is passed over and the others are
            // still listed.
            if (!c.path) continue;
            const std::string path = WideToUtf8(c.path->c_str());
            const std::string name =
                path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
            // The directory part was cut off above, so /x/y/a.so is looked up as a.so in the
            // folder. A path ending in '/' leaves an empty name, and the two dot names would mean
            // directories.
            if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
                continue;
            struct stat st;
            // lstat looks at the entry itself, so a symbolic link is seen as a link and fails the
            // regular-file test, whereas stat would report its target.
            if (lstat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            found.push_back(folder + name);
        }
        if (found.empty()) return S_OK;

        if (PointFails(points::kPreviousList)) return E_OUTOFMEMORY;
        // calloc leaves the slots null, so a slot skipped because ok is false is caught by the
        // same test as a failed copy.
        auto** list = static_cast<WCHAR**>(std::calloc(found.size(), sizeof(WCHAR*)));
        if (!list) return E_OUTOFMEMORY;
        for (size_t i = 0; i < found.size(); ++i) {
            std::u16string wide;
            bool ok = !PointFails(points::kPreviousPath);
            if (ok) {
                // Caught here and not left to Guarded, because the list and the texts already in
                // it are plain malloc blocks that unwinding would not free.
                try {
                    wide = Utf8ToWide(found[i]);
                } catch (const std::bad_alloc&) {
                    ok = false;
                }
            }
            if (ok) list[i] = NewWideCopy(wide.data(), wide.size());
            if (!list[i]) {
                // Slot i is null at this point, so only the slots before it hold texts.
                for (size_t k = 0; k < i; ++k) std::free(list[k]);
                std::free(list);
                return E_OUTOFMEMORY;
            }
        }
        *paths = list;
        *count = static_cast<ULONG>(found.size());
        return S_OK;
    }

    RefCount count_;
    const std::shared_ptr<Store> store_;
    const RegistrarKey key_;
};

// A registrar of the default store, after the store was brought up to date.
HRESULT MakeRegistrar(RegistrarKey key, IvlsRegistrar** out) {
    std::shared_ptr<Store> store = DefaultStore();
    if (!store) return E_OUTOFMEMORY;
    // The refresh comes before the object is made, so a store that cannot be refreshed gives its
    // error here and no registrar.
    HRESULT hr = store->Refresh();
    if (FAILED(hr)) return hr;
    if (PointFails(points::kNewRegistrar)) return E_OUTOFMEMORY;
    // The store and the key are moved in, so neither may be used after this line.
    auto* r = new (std::nothrow) RegistrarObject(std::move(store), std::move(key));
    if (!r) return E_OUTOFMEMORY;
    *out = static_cast<IvlsRegistrar*>(r);
    return S_OK;
}

// A name as the store gives it back (a lone surrogate reads back as
// U+FFFD): a registrar is found again by the name it was written under.
std::u16string StoredForm(const std::u16string& text) {
    // The trip through UTF-8 turns a lone surrogate into U+FFFD, so a key made from the caller's
    // text matches the one read from the store. Well-formed names come back unchanged.
    return Utf8ToWide(WideToUtf8(text.c_str()));
}

// The plain name an offline registrar is known by: the name itself, or the
// name inside "<system directory><name>.vls". Nullopt when the text names
// no storage of the system directory.
std::optional<std::u16string> OfflineName(const WCHAR* text) {
    const size_t n = WideLength(text);
    // The drive form is mapped first, so both spellings of the system directory meet the same
    // prefix test below.
    const std::string path = DriveFormToPath(WideToUtf8(text));
    for (const std::string& dir : {SystemDirectory(), std::string("/c/qo-rt/system/")}) {
        constexpr size_t kSuffix = 4;  // ".vls"
        // The length must exceed directory plus suffix, so at least one character is left for the
        // name: /c/qo-rt/system/abc.vls gives abc, while /c/qo-rt/system/.vls does not match. The
        // test also keeps the suffix position from going below zero.
        if (path.size() > dir.size() + kSuffix && path.compare(0, dir.size(), dir) == 0 &&
            path.compare(path.size() - kSuffix, kSuffix, ".vls") == 0) {
            std::u16string name =
                Utf8ToWide(path.substr(dir.size(), path.size() - dir.size() - kSuffix));
            // A deeper path such as /c/qo-rt/system/a/b.vls yields a/b, which is refused because
            // of the '/'.
            if (!IsPlainStorageName(name.data(), name.size())) return std::nullopt;
            return name;
        }
    }
    // Here the text is taken as the name itself and keeps any suffix: a bare abc.vls stays
    // abc.vls. Other paths contain a '/' or a backslash and are refused.
    if (!IsPlainStorageName(text, n)) return std::nullopt;
    return StoredForm(std::u16string(text, n));
}

}  // namespace
}  // namespace vlscore

using vlscore::RegistrarKey;
using vlscore::RegistrarOp;

VLS_EXTERN_C HRESULT vlsGetRegistrar(IvlsRegistrar** registrar) {
    // The exported functions that return a registrar share this order: clear the output, let the
    // seam answer, then check the arguments. A seam answer therefore comes before E_POINTER, and a
    // failed call leaves null.
    if (registrar) *registrar = nullptr;
    HRESULT answer;
    if (vlscore::SeamAnswers(RegistrarOp::GetRegistrar, &answer)) return answer;
    if (!registrar) return E_POINTER;
    return vlscore::Guarded([&] { return vlscore::MakeRegistrar(RegistrarKey{}, registrar); });
}

VLS_EXTERN_C HRESULT vlsGetNamedRegistrar(const WCHAR* url, IvlsRegistrar** registrar) {
    if (registrar) *registrar = nullptr;
    HRESULT answer;
    if (vlscore::SeamAnswers(RegistrarOp::GetNamedRegistrar, &answer)) return answer;
    if (!registrar) return E_POINTER;
    // An empty URL is refused, so a named registrar cannot be made without a name.
    if (!url || !*url) return E_INVALIDARG;
    return vlscore::Guarded([&]() -> HRESULT {
        if (vlscore::PointFails(vlscore::points::kRegistrarKey)) return E_OUTOFMEMORY;
        // StoredForm allocates, so it has to run inside the guard.
        RegistrarKey key{RegistrarKey::Named, vlscore::StoredForm(url)};
        return vlscore::MakeRegistrar(std::move(key), registrar);
    });
}

VLS_EXTERN_C HRESULT vlsGetNamedRegistrar2(const WCHAR* name, IvlsRegistrar** registrar,
                                           DWORD mode) {
    if (registrar) *registrar = nullptr;
    HRESULT answer;
    if (vlscore::SeamAnswers(RegistrarOp::GetNamedRegistrar2, &answer)) return answer;
    if (!registrar) return E_POINTER;
    // Mode 1 is the only one accepted. An empty name passes this test but is refused by
    // OfflineName.
    if (mode != 1 || !name) return E_INVALIDARG;
    return vlscore::Guarded([&]() -> HRESULT {
        if (vlscore::PointFails(vlscore::points::kRegistrarKey)) return E_OUTOFMEMORY;
        std::optional<std::u16string> plain = vlscore::OfflineName(name);
        if (!plain) return E_INVALIDARG;
        return vlscore::MakeRegistrar(RegistrarKey{RegistrarKey::Offline, std::move(*plain)},
                                      registrar);
    });
}

// The twelve unnamed pointers are not read or written, so whatever the caller passes there keeps
// its value.
VLS_EXTERN_C HRESULT vlsGetServerSettings(DWORD selector, uint32_t*, uint32_t*, uint32_t*,
                                          uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                                          uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                                          uint32_t* journaling, uint32_t* validateIntegrity,
                                          int32_t* checkpointLimit, uint32_t* checkpointsEnabled) {
    HRESULT answer;
    if (vlscore::SeamAnswers(RegistrarOp::GetServerSettings, &answer)) return answer;
    // Only selector 3 is answered; any other is refused before the store is opened or refreshed.
    if (selector != 3) return E_INVALIDARG;
    return vlscore::Guarded([&]() -> HRESULT {
        std::shared_ptr<vlscore::Store> store = vlscore::DefaultStore();
        if (!store) return E_OUTOFMEMORY;
        HRESULT hr = store->Refresh();
        if (FAILED(hr)) return hr;
        // Copied as a whole, so the four values come from one state even if the store is refreshed
        // meanwhile, and the state need not be held any longer.
        const vlscore::ServerSettingValues v = store->Current()->server;
        // Each of the four outputs is optional; a null pointer just leaves that value out. On
        // failure none of them is written.
        if (journaling) *journaling = v.journaling;
        if (validateIntegrity) *validateIntegrity = v.validateIntegrity;
        if (checkpointLimit) *checkpointLimit = v.checkpointLimit;
        if (checkpointsEnabled) *checkpointsEnabled = v.checkpointsEnabled;
        return S_OK;
    });
}
