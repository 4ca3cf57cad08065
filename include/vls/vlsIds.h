// Every interface and class identifier of the store, in one place.
//
// Identifiers fall into two groups. Those in the first group are the values
// that callers, plug-ins and stored data already know. Those in the second
// group were assigned once for this implementation; they are part of the
// plug-in ABI from then on: never change a value, only append new ones.
#pragma once

#include "vls/vlsCom.h"

namespace vls_detail {

constexpr uint32_t HexDigit(char c) {
    return (c >= '0' && c <= '9')   ? static_cast<uint32_t>(c - '0')
           : (c >= 'a' && c <= 'f') ? static_cast<uint32_t>(c - 'a' + 10)
           : (c >= 'A' && c <= 'F') ? static_cast<uint32_t>(c - 'A' + 10)
                                    : throw "not a hexadecimal digit";
}

constexpr uint32_t Hex(const char* s, int from, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[from + i]);
    return v;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (36 characters, no braces) to a GUID,
// evaluated at compile time so that a typing error cannot reach the binary.
constexpr GUID Guid(const char (&s)[37]) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "malformed GUID text";
    GUID g{Hex(s, 0, 8), static_cast<uint16_t>(Hex(s, 9, 4)), static_cast<uint16_t>(Hex(s, 14, 4)), {}};
    g.Data4[0] = static_cast<uint8_t>(Hex(s, 19, 2));
    g.Data4[1] = static_cast<uint8_t>(Hex(s, 21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(Hex(s, 24 + 2 * i, 2));
    return g;
}

}  // namespace vls_detail

#define VLS_DEFINE_GUID(name, text) inline constexpr GUID name = vls_detail::Guid(text)

// ---- Known identifiers -------------------------------------------------------

// Objects and classes.
VLS_DEFINE_GUID(IID_IvlsObject, "F43DF302-FF3D-11D2-BFF4-006097B78002");
VLS_DEFINE_GUID(IID_IvlsObject2, "C4157DB1-6274-40EA-83E5-E88F65363441");
VLS_DEFINE_GUID(IID_IvlsObjectWithNeoID, "211EB3BB-4F2F-453B-AC7F-DC8F29512402");
VLS_DEFINE_GUID(IID_IvlsRootObject, "0EB0AE78-97BB-44C3-8771-B67BECE02316");
VLS_DEFINE_GUID(IID_IvlsFastObject, "9524E331-1E94-48F9-9FD5-53ED34719F00");
VLS_DEFINE_GUID(IID_IvlsFastObject2, "099567B1-66D8-455F-A278-B59AB5C0D84B");
VLS_DEFINE_GUID(IID_IvlsPersistStream, "5143D6F5-0009-45C3-995E-775F139953E3");
VLS_DEFINE_GUID(IID_IvlsObject3, "A98B7684-2ACF-48D9-8F3B-C08E440A690A");
VLS_DEFINE_GUID(CLSID_vlsNeoObject, "815E26C3-7D9C-11D3-AA03-005004D131EE");

// Queries and enumerators.
VLS_DEFINE_GUID(IID_IvlsQuery, "3629FCC1-04B7-11D3-BFF4-006097B78002");
VLS_DEFINE_GUID(IID_IvlsQuery2, "6A1E9879-A1D7-461A-8B9C-50E4E43CFB87");
VLS_DEFINE_GUID(CLSID_vlsNeoQuery, "95F48672-9D2A-11D3-AA06-005004D131EE");
VLS_DEFINE_GUID(IID_IvlsEnumID, "F43DF307-FF3D-11D2-BFF4-006097B78002");
VLS_DEFINE_GUID(CLSID_vlsNeoEnumID, "95F48673-9D2A-11D3-AA06-005004D131EE");
VLS_DEFINE_GUID(IID_IvlsEnumObject, "B83F43E4-9303-11D4-AA5D-005004D131EE");
VLS_DEFINE_GUID(IID_IvlsEnumObjectBiDirectional, "E6B377B9-CA9E-486D-A9E7-A552AF226BC4");
VLS_DEFINE_GUID(CLSID_vlsNeoEnumObject, "DCDBB091-2432-4A20-ACB2-055F2749BBFC");
VLS_DEFINE_GUID(IID_IvlsEnumAttributeID, "F43DF308-FF3D-11D2-BFF4-006097B78002");
VLS_DEFINE_GUID(CLSID_vlsNeoEnumAttributeID, "95F48674-9D2A-11D3-AA06-005004D131EE");

// Storage and configuration.
VLS_DEFINE_GUID(IID_IvlsStorage, "F43DF304-FF3D-11D2-BFF4-006097B78002");
VLS_DEFINE_GUID(IID_IvlsFastStorage, "B83F43E3-9303-11D4-AA5D-005004D131EE");
VLS_DEFINE_GUID(IID_IvlsAtomicCommit, "2D20EC82-AB24-4561-951A-303752988AF2");
VLS_DEFINE_GUID(IID_IvlsDurableUnit, "BFC6D605-FE3A-4766-BCC3-795B1D18B84C");
VLS_DEFINE_GUID(IID_IvlsInternalStorage, "A4AED0CC-2519-4CC4-82DE-5B1034CD53AE");
VLS_DEFINE_GUID(IID_IvlsChangeListSource, "CD3758D8-5C55-4437-87F3-C984A33ED422");
VLS_DEFINE_GUID(IID_IvlsChangeListNotifier, "4BE1CCC8-A732-4EE3-9155-69E66F444818");
VLS_DEFINE_GUID(IID_IvlsDictionaryDependencies, "E918363A-ADCC-4114-A7D9-E711A895A564");
VLS_DEFINE_GUID(IID_IvlsDictionaryMapping, "541433DB-AAC1-4FE1-B406-05B519ADFDF0");
VLS_DEFINE_GUID(IID_IvlsConfiguration, "016A1C62-19F1-11D3-BFFD-006097B78002");
VLS_DEFINE_GUID(IID_IvlsConfiguration2, "7009D105-D533-11D4-AA68-005004D131EE");
VLS_DEFINE_GUID(IID_IvlsConfiguration3, "764991A6-C499-4885-9F68-8CCB37B202F2");
VLS_DEFINE_GUID(CLSID_vlsNeoConfiguration, "997885E1-7D9C-11D3-AA03-005004D131EE");
VLS_DEFINE_GUID(IID_IvlsAtomicSynchronize, "1B7D0F57-31DF-4020-8912-02F782676EDA");
VLS_DEFINE_GUID(IID_IvlsAtomicImport, "21805B17-0C9C-46AA-9726-336F14588EE1");
VLS_DEFINE_GUID(IID_IvlsServerSynchronizedConfiguration, "727CD651-7C49-45DA-883F-8CE07332AE69");
VLS_DEFINE_GUID(IID_IvlsServerSynchronizedConfiguration2, "2126936C-35AF-46FD-A4FD-760F2AF55C9C");
VLS_DEFINE_GUID(IID_IvlsTransactionLockCfg, "CC7ADA99-4E02-4F7A-87DA-03549B2BAFC4");
VLS_DEFINE_GUID(IID_IvlsServerStatus, "2E10153D-D08B-4988-9736-7B8FAD66B673");
// The component identifier of the resource expert whose failed removals the
// configuration softens.
VLS_DEFINE_GUID(IVIResourceExpertID, "67BD4C4D-20DC-42C2-BA87-B626387E8B08");

// Change handling and observers.
VLS_DEFINE_GUID(IID_IvlsOptModsChangeTarget, "3D3EC856-3D71-4F71-9787-0842FB70FF66");
VLS_DEFINE_GUID(IID_IvlsChangeNotifyByID, "AAB6F885-77C3-466C-9146-3648FE028A52");
VLS_DEFINE_GUID(IID_IvlsStorageObserver2, "3B5E96D1-E0F0-11D4-AA68-005004D131EE");
VLS_DEFINE_GUID(IID_IvlsStorageObserver3, "C5732C41-A660-4D11-9E87-74E6AEBEC1B7");
VLS_DEFINE_GUID(IID_IvlsConnectionObserver, "88EC04A1-41ED-4DC3-8275-E839D77BD53C");
VLS_DEFINE_GUID(IID_IvlsHandleWrapper, "7E466001-BE88-4CDA-961A-2356AA19C951");

// ---- Identifiers assigned by this implementation (never change) ---------------

VLS_DEFINE_GUID(IID_IvlsClass, "02A500B5-DFE3-48D5-9B03-995DCEB68973");
VLS_DEFINE_GUID(IID_IvlsClassEx, "6CBCB203-D8F4-4FCC-8531-ADE872AF72FD");
VLS_DEFINE_GUID(IID_IvlsMetaAttribute, "18B14B86-C543-474B-AC87-0F9D773A852F");
VLS_DEFINE_GUID(IID_IvlsBlob, "723A3B54-93CF-48EA-85FE-FC25EA064828");
VLS_DEFINE_GUID(IID_IvlsOutputStream, "C1FC90F2-7F50-4A96-A1F9-8596B0891660");
VLS_DEFINE_GUID(IID_IvlsInputStream, "13D52C27-27ED-438C-922C-98F7B3B2125C");
// The client layer's blob class; no class inside the module answers it.
VLS_DEFINE_GUID(CLSID_vlsClientBlob, "70FF912A-F4AD-42A6-9998-7A0B0067F767");
VLS_DEFINE_GUID(IID_IvlsStorageForDowngrade, "657DF63B-DB29-4F87-8037-F2FFCFED1146");
VLS_DEFINE_GUID(IID_IvlsChangeList, "D8D6F55E-4500-4467-B29C-B8DE67E2C616");
VLS_DEFINE_GUID(IID_IvlsChangeTarget, "77EA1177-3A0B-46D6-8E76-8B5C77D77868");
VLS_DEFINE_GUID(IID_IvlsChangeNotify, "F97C7E9B-A96E-46A7-A598-4B91C4D908A6");
VLS_DEFINE_GUID(IID_IvlsChangeCascader, "D3E1A0A5-646A-46C6-BC92-12DF466FA441");
VLS_DEFINE_GUID(IID_IvlsChangeDumper, "18223CD1-295D-469C-9E66-0A4A5CD21A4D");
VLS_DEFINE_GUID(IID_IvlsStorageObserver, "C71C2D74-4E7E-454E-9CC1-CD416A018FF4");
VLS_DEFINE_GUID(IID_IvlsError, "4FBDD325-F206-4A17-B7BD-CDD5A80D334B");
VLS_DEFINE_GUID(IID_IvlsAsyncChangeNotifier, "9C2DDAF6-3585-4748-8406-B8570B5A9FA5");
// The core module's registrar.
VLS_DEFINE_GUID(IID_IvlsRegistrar, "6DA25F8C-7129-4988-A713-5E7A9D471C60");
VLS_DEFINE_GUID(IID_IvlsRegistrar2, "F1ACC23E-7398-4B09-9164-39634A7C6235");
VLS_DEFINE_GUID(IID_IvlsEnumComponents, "2E498000-3F72-440A-9723-C2A941A4E5DC");
VLS_DEFINE_GUID(IID_IvlsDynamicRegistrar, "AC04D6DB-4736-4926-B5B0-6FB6BBA21A51");
VLS_DEFINE_GUID(IID_IvlsDowngradeRegistrar, "2093D456-2539-4046-B4F1-A36C4DE92FEE");
VLS_DEFINE_GUID(IID_IvlsLegacyRegistrarEx, "5C71945C-CAD0-4268-A39F-B1E0F924BAE5");
// The process-wide database lock handed to callers, and the class view's own
// class identifier (answered by QueryInterface with the raw view).
VLS_DEFINE_GUID(IID_IvlsCriticalSection, "F9456B8B-066C-41E0-86EB-D89378B9FBCC");
VLS_DEFINE_GUID(CLSID_vlsNeoClass, "BD8F051A-83BE-4765-9E58-A78C12788CDB");
// The storage's own faces and its class identifier (answered by
// QueryInterface with the storage object itself).
VLS_DEFINE_GUID(IID_IvlsStorageImport, "10C547D9-E26B-4E16-B920-55B4EC26C025");
VLS_DEFINE_GUID(IID_IvlsStorageImport2, "44749877-E312-4FAB-96DD-E44E695E0D20");
VLS_DEFINE_GUID(IID_IvlsStorageUpgraded, "BA55157F-2073-419B-AC84-3187A87B872E");
VLS_DEFINE_GUID(IID_IvlsStorageDowngraded, "7EF7BC67-61CE-4322-9B78-BC9694B82670");
VLS_DEFINE_GUID(IID_IvlsStorageRelease, "3A28EAD6-DFB0-4549-9E21-059B92541C67");
VLS_DEFINE_GUID(IID_IvlsStorageInitialized, "ABFDBA0D-88CC-4F6F-B04E-09C90F8BB9DE");
VLS_DEFINE_GUID(IID_IvlsEnumDictionaryDependency, "91CEC025-E5BC-44AF-AD6E-9E8869728B43");
VLS_DEFINE_GUID(CLSID_vlsNeoStorage, "0FBCA098-E3A4-4285-A1A7-1E990E9ED635");
// The blob object and the meta-attribute object (each answers its own class
// identifier with itself).
VLS_DEFINE_GUID(CLSID_vlsNeoBlob, "0B9D69BF-7C29-47F0-9A6E-4E5DCA5B7DD4");
VLS_DEFINE_GUID(CLSID_vlsNeoMetaAttribute, "195AF4DC-8B35-459D-B4D9-75497A7C7BEB");
// The configuration's caller-side interfaces.
// Sources of the configuration's composite change lists.
VLS_DEFINE_GUID(VLS_CHANGELIST_SERVER_COMPOSITE, "19B80BF0-F876-43D3-B7DC-410631F77764");
VLS_DEFINE_GUID(VLS_CHANGELIST_EXPERTS_COMPOSITE, "506AB4C2-8C78-48B4-AE66-C22C527A2DC1");
// The configuration's own objects answer this class identifier.
VLS_DEFINE_GUID(CLSID_vlsCfgObject, "25EC492D-3303-4323-AC85-7F4A2BD71FF7");
VLS_DEFINE_GUID(IID_IvlsConfigurationObserver, "01098F8C-7113-432C-8C97-13A270F9CA7C");
VLS_DEFINE_GUID(IID_IvlsInProcessClientWatcher, "4FFC820E-B017-4730-982D-A831E7896AEB");
// The in-process client's objects answer this class identifier; its
// configuration answers the client-transaction interface.
VLS_DEFINE_GUID(CLSID_vlsIpcObject, "61A4DEFA-FD73-4E39-9357-F303275B8BAA");
VLS_DEFINE_GUID(IID_IvlsSynchronizedConfiguration, "8C8D58DC-C46A-42B6-90A8-E1584880D78F");
// The expert plug-in interfaces that were given no value of their own.
VLS_DEFINE_GUID(IID_IvlsResourceExpert, "08799BA1-27E2-497A-AE9D-0597BC987B0D");
VLS_DEFINE_GUID(IID_IvlsObjectExpert, "E27F0949-2301-4D63-A223-2F4F9A531DA5");
VLS_DEFINE_GUID(IID_IvlsResourceExpertContext, "ABAA7DE5-E9E3-4E32-A3C9-DB31E4D1C8DE");
