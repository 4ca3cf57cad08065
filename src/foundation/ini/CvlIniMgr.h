// One INI file shared by several tasks: a lock per path held for the
// manager's life (the kernel gives it back when its holder dies), an MD5
// check against the digest its owner keeps, HRESULT accessors, and safe
// saves. A file that is not an INI text is moved aside
// ("<file>_MMDDYYYY.bad"); any other failure leaves the files as they are.
//
// Failure to verify or load the file at construction is thrown as the
// integer 1, after the lock was released. A failure to take the lock is
// thrown as a PosixError. A forked child does not hold the locks of the
// managers it inherited; only the parent does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ini/IniLib.h"
#include "qo/zor/StringBase.h"
#include "vls/vlsCom.h"

class CvlIniMgr {
public:
    // Options of every document the manager loads.
    static constexpr uint32_t k_readFlags = 22;
    static constexpr int32_t k_lineWidth = -1;
    static constexpr int32_t k_breakChar = ' ';
    static constexpr uint32_t k_writeFlags = 26;

    CvlIniMgr(const char* fileName, bool lockOnly, const unsigned char* expectedDigest, bool saveOnClose,
              bool escapeValues);
    virtual ~CvlIniMgr();
    CvlIniMgr(const CvlIniMgr&) = delete;
    CvlIniMgr& operator=(const CvlIniMgr&) = delete;

    // The value (unescaped with escapeValues) copied into a buffer of
    // `bufferSize` bytes. E_FAIL when missing or when the buffer cannot hold
    // it (then `needed`, when given, receives the size that would, and the
    // buffer holds the empty text); E_POINTER for a null argument.
    HRESULT GetValue(const char* section, const char* key, char* buffer, size_t bufferSize,
                     size_t* needed = nullptr);
    template <size_t N>
    HRESULT GetValue(const char* section, const char* key, char (&buffer)[N]) {
        return GetValue(section, key, buffer, N);
    }
    // The whole value, whatever its length.
    HRESULT GetValue(const char* section, const char* key, qo::zor::NarrowString& value);
    HRESULT SetValue(const char* section, const char* key, const char* value, bool quoted);
    HRESULT RemoveSection(const char* section);
    HRESULT HasSection(const char* section);
    int32_t GetEntryCount(const char* section);
    // The index-th key's name (1-based), with the buffer rules of GetValue.
    HRESULT GetEntryName(const char* section, int32_t index, char* buffer, size_t bufferSize,
                         size_t* needed = nullptr);
    template <size_t N>
    HRESULT GetEntryName(const char* section, int32_t index, char (&buffer)[N]) {
        return GetEntryName(section, index, buffer, N);
    }
    HRESULT GetEntryName(const char* section, int32_t index, qo::zor::NarrowString& name);
    // Saves pending changes, reads the file again and hands out the MD5
    // digest of its bytes (new unsigned char[16], freed with delete[]).
    HRESULT Load(unsigned char** digest);
    HRESULT Save();

    bool isModified() const noexcept { return m_bModified; }

    // Names derived from the file name.
    static qo::zor::String LockName(const char* fileName);
    // The file whose advisory lock is the path's lock: "/dev/shm/" + the
    // namespaced LockName + ".lock". It is never removed while in use.
    static qo::zor::NarrowString LockFileName(const char* fileName);
    static qo::zor::NarrowString SideFileName(const char* fileName);
    static qo::zor::NarrowString QuarantineName(const char* fileName);

private:
    IniDocument* NewDocument();
    void Quarantine();
    void TakeLock();
    void ReleaseLock() noexcept;
    static void ForgetLocksInChild() noexcept;

    IniDocument* m_pDoc = nullptr;
    qo::zor::NarrowString m_FileName;
    bool m_bLockOnly;
    bool m_bModified = false;
    bool m_bSaveOnClose;
    bool m_bEscape;
    // The lock's descriptor, and the links of the list of managers that
    // have one (a forked child drops its copies).
    int m_lockFd = -1;
    CvlIniMgr* m_pPrevHolder = nullptr;
    CvlIniMgr* m_pNextHolder = nullptr;
};
