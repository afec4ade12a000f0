#!/usr/bin/env bash
# Makes a keystore for the secured link between two teleoperation sites:
# one certificate authority (CA) that signs the identities, the governance and
# the permissions, and one directory per site holding that site's files:
#
#   <keystore>/<site>/identity_ca.cert.pem    CA certificate (identities)
#   <keystore>/<site>/cert.pem                the site's certificate (CN=<site>)
#   <keystore>/<site>/key.pem                 the site's private key
#   <keystore>/<site>/permissions_ca.cert.pem CA certificate (permissions)
#   <keystore>/<site>/governance.p7s          signed governance (everything encrypted)
#   <keystore>/<site>/permissions.p7s         signed permissions of CN=<site>
#
# Point OXBRIN_QEV_KEYSTORE at a site's directory before starting that site.
# The CA's private key stays in <keystore>/ca/; keep it off the robots' machines.
#
# Usage: scripts/make_keystore.sh <keystore> <site> [<site>...]
# Running it again on the same keystore keeps the CA and adds or renews sites.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <keystore> <site> [<site>...]" >&2
  exit 2
fi
keystore=$1
shift
days=3650
mkdir -p "$keystore/ca"
ca="$keystore/ca"
umask 077

# The CA certificate's keyUsage must include digitalSignature: the governance
# and permissions documents are S/MIME signatures by the CA, and a CA without
# it makes every participant fail to start.
if [ ! -f "$ca/ca.key.pem" ]; then
  openssl ecparam -name prime256v1 -genkey -noout -out "$ca/ca.key.pem"
  openssl req -x509 -new -key "$ca/ca.key.pem" -sha256 -days "$days" \
    -subj "/CN=oxbrin teleoperation CA" \
    -addext "basicConstraints=critical,CA:true" \
    -addext "keyUsage=critical,digitalSignature,keyCertSign,cRLSign" \
    -out "$ca/ca.cert.pem"
fi

# Governance: no unauthenticated participant joins; discovery, liveliness and
# every topic's submessages and data are encrypted. Whole RTPS messages are
# not encrypted again on top (rtps_protection_kind NONE): the link's TCP
# crosses the network inside TLS already, and Fast DDS 2.9 aborts the process
# (assertion `receiving_list.size() > 0' in
# SecurityManager::encode_rtps_message) when a message it protects whole is
# left with no remote participant to go to, as happened once while a link
# was rebuilt on a loaded machine. Submessage protection has no such check.
cat > "$ca/governance.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<dds>
  <domain_access_rules>
    <domain_rule>
      <domains>
        <id_range><min>0</min><max>232</max></id_range>
      </domains>
      <allow_unauthenticated_participants>false</allow_unauthenticated_participants>
      <enable_join_access_control>true</enable_join_access_control>
      <discovery_protection_kind>ENCRYPT</discovery_protection_kind>
      <liveliness_protection_kind>ENCRYPT</liveliness_protection_kind>
      <rtps_protection_kind>NONE</rtps_protection_kind>
      <topic_access_rules>
        <topic_rule>
          <topic_expression>*</topic_expression>
          <enable_discovery_protection>true</enable_discovery_protection>
          <enable_liveliness_protection>true</enable_liveliness_protection>
          <enable_read_access_control>true</enable_read_access_control>
          <enable_write_access_control>true</enable_write_access_control>
          <metadata_protection_kind>ENCRYPT</metadata_protection_kind>
          <data_protection_kind>ENCRYPT</data_protection_kind>
        </topic_rule>
      </topic_access_rules>
    </domain_rule>
  </domain_access_rules>
</dds>
XML
openssl smime -sign -in "$ca/governance.xml" -text -out "$ca/governance.p7s" \
  -signer "$ca/ca.cert.pem" -inkey "$ca/ca.key.pem"

for site in "$@"; do
  case "$site" in
    ""|*/*|.*|ca) echo "$0: bad site name '$site'" >&2; exit 2 ;;
  esac
  dir="$keystore/$site"
  mkdir -p "$dir"
  openssl ecparam -name prime256v1 -genkey -noout -out "$dir/key.pem"
  openssl req -new -key "$dir/key.pem" -subj "/CN=$site" -out "$dir/cert.csr"
  openssl x509 -req -in "$dir/cert.csr" -CA "$ca/ca.cert.pem" -CAkey "$ca/ca.key.pem" \
    -CAcreateserial -sha256 -days "$days" -out "$dir/cert.pem" 2>/dev/null
  rm -f "$dir/cert.csr"
  cp "$ca/ca.cert.pem" "$dir/identity_ca.cert.pem"
  cp "$ca/ca.cert.pem" "$dir/permissions_ca.cert.pem"
  cp "$ca/governance.p7s" "$dir/governance.p7s"
  not_before=$(date -u +%Y-%m-%dT%H:%M:%S)
  not_after=$(date -u -d "+$days days" +%Y-%m-%dT%H:%M:%S)
  cat > "$dir/permissions.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<dds>
  <permissions>
    <grant name="${site}_grant">
      <subject_name>CN=${site}</subject_name>
      <validity>
        <not_before>${not_before}</not_before>
        <not_after>${not_after}</not_after>
      </validity>
      <allow_rule>
        <domains>
          <id_range><min>0</min><max>232</max></id_range>
        </domains>
        <publish><topics><topic>*</topic></topics></publish>
        <subscribe><topics><topic>*</topic></topics></subscribe>
      </allow_rule>
      <default>DENY</default>
    </grant>
  </permissions>
</dds>
XML
  openssl smime -sign -in "$dir/permissions.xml" -text -out "$dir/permissions.p7s" \
    -signer "$ca/ca.cert.pem" -inkey "$ca/ca.key.pem"
  echo "$dir"
done
