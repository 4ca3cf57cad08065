// The wrapper of one object-expert plug-in instance: the facts the expert
// manager read from the component record, a shield around the six calls
// (a plug-in that throws disables the wrapper for good) and the making of
// further instances for experts that need one per object.
#pragma once

#include <atomic>

#include "qo/zor/StringBase.h"
#include "vls/vlsExperts.h"

class CvlsCfgExpertLibrary;

class CvlsCfgObjectExpert {
public:
    // Takes a reference on expert (a null expert stays null).
    CvlsCfgObjectExpert(CvlsCfgExpertLibrary& library, IvlsObjectExpert* expert, vlsID componentID,
                        const qo::zor::String& name, LONG kind, bool singleInstance, bool attributeNotifications,
                        _vlsObjectExpertLocality locality);
    ~CvlsCfgObjectExpert();
    CvlsCfgObjectExpert(const CvlsCfgObjectExpert&) = delete;
    CvlsCfgObjectExpert& operator=(const CvlsCfgObjectExpert&) = delete;

    // Each a shielded plug-in call: 0x80040331 once disabled, E_UNEXPECTED
    // when the plug-in throws. The attribute calls reach the plug-in only
    // with attribute notifications on (else S_OK).
    HRESULT Attach(IvlsObject* object);
    HRESULT Detach(IvlsObject* object);
    HRESULT AttributeSet(IvlsObject* object, vlsAttributeID attribute);
    HRESULT AttributeGet(IvlsObject* object, vlsAttributeID attribute);
    HRESULT Check(IvlsObject* object, uint32_t count, vlsAttributeID* attributes);
    HRESULT Commit(IvlsObject* object, uint32_t count, vlsAttributeID* attributes);

    // A wrapper for a new smart object: this one for a single instance,
    // else a new wrapper over a new plug-in instance.
    HRESULT Clone(CvlsCfgObjectExpert** out);
    // A single-instance wrapper stays; any other is deleted.
    void Release() noexcept;

    CvlsCfgExpertLibrary& Library() const noexcept { return m_Library; }
    IvlsObjectExpert* Expert() const noexcept { return m_Expert; }
    const vlsID& ComponentID() const noexcept { return m_ComponentID; }
    const qo::zor::String& Name() const noexcept { return m_Name; }
    LONG Kind() const noexcept { return m_Kind; }
    bool IsSingleInstance() const noexcept { return m_SingleInstance; }
    bool HasAttributeNotifications() const noexcept { return m_AttributeNotifications; }
    _vlsObjectExpertLocality Locality() const noexcept { return m_Locality; }
    bool IsFailed() const noexcept { return m_Failed.load(); }

private:
    template <class Call>
    HRESULT Shielded(Call&& call);

    CvlsCfgExpertLibrary& m_Library;
    IvlsObjectExpert* m_Expert;
    vlsID m_ComponentID;
    qo::zor::String m_Name;
    LONG m_Kind;
    bool m_SingleInstance;
    bool m_AttributeNotifications;
    _vlsObjectExpertLocality m_Locality;
    std::atomic<bool> m_Failed{false};
};
