#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Generic-password items in the Secret Service (libsecret). Items are found by the attributes
// "service" and "account" alone, so `secret-tool lookup service S account A` reads what we wrote and
// the other way round. Results are keychain status codes.
namespace qm::platform::keychain {

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecParam = -50;         // no Secret Service reachable
inline constexpr OSStatus errSecInternal = -26276;   // any other failure of the service

// Stores the value, replacing an item with the same service and account in one step (no moment in
// which neither the old nor the new value exists).
OSStatus storeItem(const std::string& service, const std::string& account, const std::vector<std::uint8_t>& value,
               const std::string& label);
// Reads the value of the item; errSecItemNotFound when there is none.
OSStatus copyItem(const std::string& service, const std::string& account, std::vector<std::uint8_t>& value);
// Removes every item with that service and account; errSecItemNotFound when there was none.
OSStatus removeItem(const std::string& service, const std::string& account);

}  // namespace qm::platform::keychain
