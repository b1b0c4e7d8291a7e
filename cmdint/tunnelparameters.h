/*
 * Parameter keys of the mParameters map in command, response and packet messages. The service and
 * the admin tool both build their QString keys from these arrays through QLatin1String, so a key
 * changed here changes on both ends.
 */
#ifndef TUNNELPARAMETERS_H
#define TUNNELPARAMETERS_H

// Parameter keys of the command interface messages. Indexed keys carry "%1",
// replaced by a decimal index starting at 0.
namespace tunnelParameters {
inline constexpr char CommandId[] = "CommandId";
inline constexpr char ErrorInfo[] = "ErrorInfo";
inline constexpr char OpenedTunnelName[] = "OpenedTunnelName";
// The packet fast path in tunnelcodec_packets.cpp spells this key out byte by byte in
// kPacketBodyPrefix. Renaming it breaks that prefix and its size check.
inline constexpr char PacketBody[] = "PacketBody";
inline constexpr char DesiredDeviceNames[] = "DesiredDeviceNames";
inline constexpr char ExternalDeviceName[] = "ExternalDeviceName";
inline constexpr char ClientAddress[] = "ClientAddress";
inline constexpr char Netmask[] = "Netmask";
inline constexpr char GatewayAddress[] = "GatewayAddress";
inline constexpr char OverridePrimaryInterface[] = "OverridePrimaryInterface";
inline constexpr char ExcludeAddress[] = "ExcludeAddress%1";
inline constexpr char MTU[] = "MTU";
inline constexpr char InterfaceMetric[] = "InterfaceMetric";
inline constexpr char RouteMetric[] = "RouteMetric";
inline constexpr char Resource[] = "Resource%1";
inline constexpr char Network[] = "Network";
inline constexpr char Dns[] = "Dns%1";
inline constexpr char DomainName[] = "DomainName";
inline constexpr char SearchDomain[] = "SearchDomain%1";
}

#endif
