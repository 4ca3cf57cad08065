// Status codes. Standard codes keep their usual values; the private codes are
// the values the store's callers and stored logs already know.
#pragma once

#include <cstdint>

#define VLS_HR(x) (static_cast<HRESULT>(static_cast<uint32_t>(x)))

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// Standard codes.
#define S_OK VLS_HR(0x00000000u)
#define S_FALSE VLS_HR(0x00000001u)
#define E_NOTIMPL VLS_HR(0x80004001u)
#define E_NOINTERFACE VLS_HR(0x80004002u)
#define E_POINTER VLS_HR(0x80004003u)
#define E_ABORT VLS_HR(0x80004004u)
#define E_FAIL VLS_HR(0x80004005u)
#define E_UNEXPECTED VLS_HR(0x8000FFFFu)
#define E_ACCESSDENIED VLS_HR(0x80070005u)
#define E_HANDLE VLS_HR(0x80070006u)
#define E_OUTOFMEMORY VLS_HR(0x8007000Eu)
#define E_INVALIDARG VLS_HR(0x80070057u)

// Private success codes.
#define VLS_S_SOME_UNRESOLVED VLS_HR(0x00040303u)    // some ids of a reference array named no live record
#define VLS_S_COMMIT_BUSY VLS_HR(0x00040317u)        // commit did nothing: commit, cascade, expert run or import under way
#define VLS_S_EXPERT_UNRESOLVED VLS_HR(0x00040319u)  // an expert lookup left some GUID unresolved
#define VLS_S_SOME_EXPERTS_FAILED VLS_HR(0x0004031Bu) // some, not all, resource experts of a run failed
#define VLS_S_FILE_CREATED VLS_HR(0x0004031Cu)       // a new configuration file was created
#define VLS_S_REENTERED VLS_HR(0x0004031Eu)          // a client transaction re-entered

// Private failure codes.
#define VLS_E_CLASS_NOT_FOUND VLS_HR(0x80040301u)     // class or dictionary unknown to the class map
#define VLS_E_OBJECT_NOT_FOUND VLS_HR(0x80040303u)    // no such object
#define VLS_E_ATTRIBUTE_UNREADABLE VLS_HR(0x80040305u) // attribute value cannot be read
#define VLS_E_WRONG_KIND VLS_HR(0x80040306u)          // attribute not of the asked kind
#define VLS_E_WRITE_REFUSED VLS_HR(0x8004030Bu)       // read-only target or protected attribute
#define VLS_E_FOREIGN VLS_HR(0x8004030Cu)             // object, query or stream not of this system
#define VLS_E_FILE_READONLY VLS_HR(0x8004030Du)       // the configuration file is read-only
#define VLS_E_DATABASE VLS_HR(0x8004030Fu)            // database failure (start-up, apply)
#define VLS_E_NO_ROLLBACK VLS_HR(0x80040311u)         // failure after which the list is not rolled back
#define VLS_E_QUANTUM_COOPTED VLS_HR(0x80040316u)     // quantum-lock call from a task whose hold was co-opted
#define VLS_E_RETRY_LATER VLS_HR(0x80040328u)         // first out-of-process caller must retry
#define VLS_E_DISK_OR_KIT VLS_HR(0x80040329u)         // not enough disk space, or a kit error code
#define VLS_E_COLLISION VLS_HR(0x8004032Au)           // colliding regions in the database file
#define VLS_E_BLOCKED_BY_EXPERT VLS_HR(0x80040330u)   // the server is blocked by an expert
#define VLS_E_EXPERT_DISABLED VLS_HR(0x80040331u)     // an expert wrapper is disabled
