-- A UI database file as a release at schema version 4 left it.
-- The message blobs are listed with their text forms in README.
BEGIN;
CREATE TABLE subscriptions (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, link TEXT NOT NULL UNIQUE, remaining_data REAL NULL, end_time INTEGER NULL, website TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '', last_update INTEGER NOT NULL, last_success_update INTEGER NOT NULL);
CREATE TABLE outbound_handlers (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, selected INTEGER NOT NULL CHECK ("selected" IN (0, 1)), country_code TEXT NOT NULL, sni TEXT NOT NULL, speed REAL NOT NULL DEFAULT 0.0, speed_test_time INTEGER NOT NULL DEFAULT 0, ping INTEGER NOT NULL DEFAULT 0, ping_test_time INTEGER NOT NULL DEFAULT 0, ok INTEGER NOT NULL DEFAULT 0, server_ip TEXT NOT NULL, config BLOB NOT NULL, support6 INTEGER NOT NULL DEFAULT 0, support6_test_time INTEGER NOT NULL DEFAULT 0, sub_id INTEGER NULL REFERENCES subscriptions (id) ON DELETE CASCADE);
CREATE TABLE outbound_handler_groups (name TEXT NOT NULL, PRIMARY KEY(name));
CREATE TABLE outbound_handler_group_relations (group_name TEXT NOT NULL REFERENCES outbound_handler_groups (name) ON DELETE CASCADE, handler_id INTEGER NOT NULL REFERENCES outbound_handlers (id) ON DELETE CASCADE, PRIMARY KEY(group_name, handler_id));
CREATE TABLE dns_records (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, dns_record BLOB NOT NULL);
CREATE TABLE atomic_domain_sets (name TEXT NOT NULL, geosite_config BLOB NULL, use_bloom_filter INTEGER NOT NULL DEFAULT 0 CHECK ("use_bloom_filter" IN (0, 1)), PRIMARY KEY(name));
CREATE TABLE geo_domains (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, geo_domain BLOB NOT NULL, domain_set_name TEXT NOT NULL REFERENCES atomic_domain_sets (name) ON UPDATE CASCADE ON DELETE CASCADE, UNIQUE(geo_domain, domain_set_name));
CREATE TABLE great_domain_sets (name TEXT NOT NULL, "set" BLOB NOT NULL, PRIMARY KEY(name));
CREATE TABLE atomic_ip_sets (name TEXT NOT NULL, inverse INTEGER NOT NULL DEFAULT 0 CHECK ("inverse" IN (0, 1)), geo_ip_config BLOB NULL, PRIMARY KEY(name));
CREATE TABLE great_ip_sets (name TEXT NOT NULL, great_ip_set_config BLOB NOT NULL, PRIMARY KEY(name));
CREATE TABLE app_sets (name TEXT NOT NULL, PRIMARY KEY(name));
CREATE TABLE apps (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, app_set_name TEXT NOT NULL REFERENCES app_sets (name) ON UPDATE CASCADE ON DELETE CASCADE, app_id BLOB NOT NULL, icon BLOB NULL, UNIQUE(app_id, app_set_name));
CREATE TABLE cidrs (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, ip_set_name TEXT NOT NULL REFERENCES atomic_ip_sets (name) ON UPDATE CASCADE ON DELETE CASCADE, cidr BLOB NOT NULL, UNIQUE(cidr, ip_set_name));
CREATE TABLE ssh_servers (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, address TEXT NOT NULL, storage_key TEXT NOT NULL, country TEXT NULL, auth_method INTEGER NOT NULL);
CREATE TABLE common_ssh_keys (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, remark TEXT NULL);
CREATE TABLE custom_route_modes (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, router_config BLOB NOT NULL, domain_sets_proxy_dns TEXT NOT NULL);
CREATE TABLE handler_selectors (name TEXT NOT NULL, config BLOB NOT NULL, PRIMARY KEY(name));
CREATE TABLE selector_handler_relations (selector_name TEXT NOT NULL REFERENCES handler_selectors (name) ON DELETE CASCADE, handler_id INTEGER NOT NULL REFERENCES outbound_handlers (id) ON DELETE CASCADE, PRIMARY KEY(selector_name, handler_id));
CREATE TABLE selector_handler_group_relations (selector_name TEXT NOT NULL REFERENCES handler_selectors (name) ON DELETE CASCADE, group_name TEXT NOT NULL REFERENCES outbound_handler_groups (name) ON DELETE CASCADE, PRIMARY KEY(selector_name, group_name));
CREATE TABLE selector_subscription_relations (selector_name TEXT NOT NULL REFERENCES handler_selectors (name) ON DELETE CASCADE, subscription_id INTEGER NOT NULL REFERENCES subscriptions (id) ON DELETE CASCADE, PRIMARY KEY(selector_name, subscription_id));
INSERT INTO subscriptions (id, name, link, remaining_data, end_time, website, description, last_update, last_success_update) VALUES (3, 'sub-a', 'https://a.example/sub', 1.5, 1735689600, 'https://a.example', 'paid', 1700000000, 1700000001);
INSERT INTO subscriptions (id, name, link, remaining_data, end_time, website, description, last_update, last_success_update) VALUES (7, 'sub-b', 'https://b.example/sub', NULL, NULL, '', '', 1700000100, 1700000100);
INSERT INTO outbound_handlers (id, selected, country_code, sni, speed, speed_test_time, ping, ping_test_time, ok, server_ip, config, support6, support6_test_time, sub_id) VALUES (5, 1, 'JP', 'a.example', 12.5, 1700000200, 80, 1700000201, 1, '1.2.3.4', x'0a4f0a026e312a09612e6578616d706c6530bb03423b0a32747970652e676f6f676c65617069732e636f6d2f717561726c2e70726f78792e54726f6a616e436c69656e74436f6e66696712051203707764', 1, 1700000202, 3);
INSERT INTO outbound_handlers (id, selected, country_code, sni, speed, speed_test_time, ping, ping_test_time, ok, server_ip, config, support6, support6_test_time, sub_id) VALUES (6, 0, 'US', '', 0.0, 0, 0, 0, 0, '', x'12ae010a390a02683142330a31747970652e676f6f676c65617069732e636f6d2f717561726c2e70726f78792e566d657373436c69656e74436f6e6669670a420a026832423c0a35747970652e676f6f676c65617069732e636f6d2f717561726c2e70726f78792e487973746572696132436c69656e74436f6e66696712030a01780a290a02683342230a21747970652e676f6f676c65617069732e636f6d2f6f746865722e556e6b6e6f776e12026331', 0, 0, NULL);
INSERT INTO outbound_handlers (id, selected, country_code, sni, speed, speed_test_time, ping, ping_test_time, ok, server_ip, config, support6, support6_test_time, sub_id) VALUES (8, 0, '', '', 0.0, 0, 0, 0, 0, '', x'0a3e0a026e3342380a36747970652e676f6f676c65617069732e636f6d2f6b69766f2e70726f78792e766c6573732e566c657373436c69656e74436f6e666967', 0, 0, 7);
INSERT INTO outbound_handlers (id, selected, country_code, sni, speed, speed_test_time, ping, ping_test_time, ok, server_ip, config, support6, support6_test_time, sub_id) VALUES (11, 0, '', '', 0.0, 0, 0, 0, 0, '', x'0a390a026e3442330a31747970652e676f6f676c65617069732e636f6d2f717561726c2e70726f78792e536f636b73436c69656e74436f6e666967', 0, 0, NULL);
INSERT INTO dns_records (id, dns_record) VALUES (2, x'1209722e6578616d706c651a07312e322e332e34');
INSERT INTO outbound_handler_groups (name) VALUES ('work');
INSERT INTO outbound_handler_group_relations (group_name, handler_id) VALUES ('work', 5);
INSERT INTO atomic_domain_sets (name, geosite_config, use_bloom_filter) VALUES ('ads', NULL, 1);
INSERT INTO geo_domains (id, geo_domain, domain_set_name) VALUES (1, x'0802120b6578616d706c652e636f6d', 'ads'), (2, x'0803120b6164732e6578616d706c65', 'ads');
-- The opposite name comes from the stored message; gd-lonely's message has none.
INSERT INTO great_domain_sets (name, "set") VALUES ('gd-proxy', x'1a0867642d70726f7879220967642d646972656374320161'), ('gd-lonely', x'1a0967642d6c6f6e656c79320162');
INSERT INTO atomic_ip_sets (name, inverse, geo_ip_config) VALUES ('lan', 1, NULL);
INSERT INTO cidrs (id, ip_set_name, cidr) VALUES (1, 'lan', x'0a040a0000001008');
-- Step 9 to 10 leaves the new opposite name NULL although the message has one.
INSERT INTO great_ip_sets (name, great_ip_set_config) VALUES ('gi-proxy', x'1a0867692d70726f7879220967692d646972656374');
INSERT INTO app_sets (name) VALUES ('games');
INSERT INTO apps (id, app_set_name, app_id, icon) VALUES (1, 'games', x'080212136f72672e6d6f7a696c6c612e66697265666f78', x'89504e47');
-- A non-empty list becomes three DNS rules; "[]" keeps the empty blob.
INSERT INTO custom_route_modes (id, name, router_config, domain_sets_proxy_dns) VALUES (1, 'mode-ab', x'', '["a","b"]'), (2, 'mode-empty', x'', '[]');
INSERT INTO handler_selectors (name, config) VALUES ('fast', x'');
INSERT INTO selector_handler_relations (selector_name, handler_id) VALUES ('fast', 5);
INSERT INTO selector_handler_group_relations (selector_name, group_name) VALUES ('fast', 'work');
INSERT INTO selector_subscription_relations (selector_name, subscription_id) VALUES ('fast', 3), ('fast', 7);
INSERT INTO ssh_servers (id, name, address, storage_key, country, auth_method) VALUES (1, 'vps', '203.0.113.5', 'ssh-key-1', 'DE', 1);
INSERT INTO common_ssh_keys (id, name, remark) VALUES (1, 'laptop', NULL);
PRAGMA user_version = 4;
COMMIT;
