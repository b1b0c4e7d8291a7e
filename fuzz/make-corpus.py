#!/usr/bin/env python3
# Writes the message seeds of the fuzz targets (fuzz/corpus/<target>/) from
# hand-written messages in the wire format; fuzz/corpus/routetable links to
# the routing-table test fixtures. Usage: fuzz/make-corpus.py <repository>
import struct, os, sys
top = sys.argv[1]
def qs(s):
    b = s.encode('utf-16-be'); return struct.pack('>I', len(b)) + b
def v_uint(x): return struct.pack('>IbI', 3, 0, x)
def v_str(s): return struct.pack('>Ib', 10, 0) + qs(s)
def v_bool(x): return struct.pack('>Ib', 1, 0) + bytes([1 if x else 0])
def v_bytes(b): return struct.pack('>IbI', 12, 0, len(b)) + b
def v_list(strs): return struct.pack('>IbI', 11, 0, len(strs)) + b''.join(qs(s) for s in strs)
def v_map(d): return struct.pack('>IbI', 8, 0, len(d)) + b''.join(qs(k) + v for k, v in sorted(d.items()))
def body(cls, typ, params):
    return struct.pack('>bb', cls, typ) + b''.join(qs(k) + v for k, v in sorted(params.items()))
def frame(b): return struct.pack('<q', len(b)) + b
def res(n, m): return v_map({'Network': v_str(n), 'Netmask': v_str(m)})

def configure(resources, exclusions, extra={}):
    p = {'CommandId': v_uint(2), 'ClientAddress': v_str('10.8.0.6'), 'Netmask': v_str('255.255.255.0'),
         'GatewayAddress': v_str('10.8.0.1'), 'MTU': v_uint(1400)}
    for i, (n, m) in enumerate(resources): p['Resource%d' % i] = res(n, m)
    for i, e in enumerate(exclusions): p['ExcludeAddress%d' % i] = v_str(e)
    p.update(extra)
    return body(0, 3, p)

open_tun = body(0, 1, {'CommandId': v_uint(7)})
configs = {
  'default_route': configure([('0.0.0.0', '0.0.0.0')], ['192.168.1.77', '203.0.113.9']),
  'overlapping': configure([('10.1.0.0', '255.255.0.0'), ('172.16.0.0', '255.240.0.0'), ('10.0.0.0', '255.0.0.0'),
                            ('10.0.0.1', '255.0.0.0'), ('10.8.0.0', '255.255.255.0'), ('10.0.0.0', '255.0.0.0')],
                           ['10.1.2.3', '172.16.5.5', '198.51.100.7']),
  'through_tunnel': configure([('172.16.0.9', '255.255.255.255'), ('172.16.0.0', '255.240.0.0')], ['172.16.0.9', '172.16.0.18']),
  'dns': configure([('10.0.0.0', '255.0.0.0')], [], {'Dns0': v_str('10.8.0.53'), 'DomainName': v_str('corp.example'),
                   'SearchDomain0': v_str('a.example'), 'OverridePrimaryInterface': v_bool(False),
                   'RouteMetric': v_uint(65537), 'InterfaceMetric': v_uint(5)}),
}
def write(sub, name, data):
    d = os.path.join(top, 'fuzz', 'corpus', sub); os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(data)

write('decoder', 'open_tun', open_tun)
write('decoder', 'open_tun_names', body(0, 1, {'CommandId': v_uint(1), 'DesiredDeviceNames': v_list(['tun7', 'x\ny'])}))
write('decoder', 'ok_response', body(1, 1, {'CommandId': v_uint(7), 'OpenedTunnelName': v_str('tun0')}))
write('decoder', 'packet', body(2, 1, {'PacketBody': v_bytes(bytes(range(40)))}))
nested = struct.pack('>IbI', 9, 0, 1) * 5 + v_uint(1)
write('decoder', 'nested_lists', body(0, 5, {'K': nested}))
for name, data in configs.items():
    write('decoder', 'configure_' + name, data)
    write('configure', name, data)
close_tun = body(0, 2, {'CommandId': v_uint(9)})
packet = body(2, 1, {'PacketBody': v_bytes(bytes.fromhex('4500001c000000004011000000000000000000000000000000000000'))})
write('framereader', 'session', b'\x05' + frame(open_tun) + frame(configs['default_route']) + frame(packet) + frame(close_tun))
write('framereader', 'one_byte_pieces', b'\x00' + frame(open_tun) + frame(close_tun))
write('framereader', 'empty_and_bad_frames', b'\x10' + frame(b'') + frame(b'\x03\x00') + frame(b'\x00') + struct.pack('<q', -1))
