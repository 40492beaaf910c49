-- A UI database file as a release at schema version 1 left it.
-- The message blobs are listed with their text forms in README.
BEGIN;
CREATE TABLE subscriptions (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, link TEXT NOT NULL UNIQUE, remaining_data REAL NULL, end_time INTEGER NULL, website TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '', last_update INTEGER NOT NULL, last_success_update INTEGER NOT NULL, enabled INTEGER NOT NULL DEFAULT 1 CHECK ("enabled" IN (0, 1)));
CREATE TABLE outbound_handlers (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, selected INTEGER NOT NULL CHECK ("selected" IN (0, 1)), enabled INTEGER NOT NULL CHECK ("enabled" IN (0, 1)), country_code TEXT NOT NULL, sni TEXT NOT NULL, speed REAL NOT NULL DEFAULT 0.0, ping INTEGER NOT NULL DEFAULT 0, speed1 REAL NOT NULL DEFAULT 0.0, dspeed REAL NOT NULL DEFAULT 0.0, ok INTEGER NOT NULL DEFAULT 0, tcp_o_k INTEGER NOT NULL DEFAULT 0, db_cdn INTEGER NULL, server_ip TEXT NOT NULL, config BLOB NOT NULL, sub_id INTEGER NULL REFERENCES subscriptions (id) ON DELETE CASCADE);
CREATE TABLE dns_records (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, dns_record BLOB NOT NULL);
CREATE TABLE geo_domains (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, go_proxy INTEGER NOT NULL CHECK ("go_proxy" IN (0, 1)), geo_domain BLOB NOT NULL, UNIQUE(geo_domain));
CREATE TABLE apps (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, proxy INTEGER NOT NULL CHECK ("proxy" IN (0, 1)), app_id BLOB NOT NULL, UNIQUE(app_id));
CREATE TABLE cidrs (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, proxy INTEGER NOT NULL CHECK ("proxy" IN (0, 1)), cidr BLOB NOT NULL, UNIQUE(cidr));
CREATE TABLE ssh_servers (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, address TEXT NOT NULL, storage_key TEXT NOT NULL, country TEXT NULL, auth_method INTEGER NOT NULL, port INTEGER NOT NULL, user TEXT NOT NULL, password TEXT NULL, passphrase TEXT NULL, pub_key TEXT NULL);
INSERT INTO subscriptions (id, name, link, remaining_data, end_time, website, description, last_update, last_success_update, enabled) VALUES (3, 'sub-a', 'https://a.example/sub', 1.5, 1735689600, 'https://a.example', 'paid', 1700000000, 1700000001, 0);
INSERT INTO subscriptions (id, name, link, remaining_data, end_time, website, description, last_update, last_success_update, enabled) VALUES (7, 'sub-b', 'https://b.example/sub', NULL, NULL, '', '', 1700000100, 1700000100, 1);
-- Nodes: 5 belongs to subscription 3, 9 to none; every test result is left behind by step 2 to 3.
INSERT INTO outbound_handlers (id, selected, enabled, country_code, sni, speed, ping, speed1, dspeed, ok, tcp_o_k, db_cdn, server_ip, config, sub_id) VALUES (5, 1, 1, 'JP', 'a.example', 12.5, 80, 3.0, 4.0, 1, 1, 2, '1.2.3.4', x'0a026e312a09612e6578616d706c6530bb03423b0a32747970652e676f6f676c65617069732e636f6d2f717561726c2e70726f78792e54726f6a616e436c69656e74436f6e66696712051203707764', 3);
INSERT INTO outbound_handlers (id, selected, enabled, country_code, sni, speed, ping, speed1, dspeed, ok, tcp_o_k, db_cdn, server_ip, config, sub_id) VALUES (9, 0, 0, 'US', '', 0.0, 0, 0.0, 0.0, 0, 0, NULL, '5.6.7.8', x'0a026e322a09622e6578616d706c6530c44142390a37747970652e676f6f676c65617069732e636f6d2f717561726c2e70726f78792e536861646f77736f636b73436c69656e74436f6e666967', NULL);
INSERT INTO dns_records (id, dns_record) VALUES (2, x'1209722e6578616d706c651a07312e322e332e34');
-- go_proxy/proxy 1 is proxy, anything else direct; ids restart from 1 in read order.
INSERT INTO geo_domains (id, go_proxy, geo_domain) VALUES (40, 1, x'0802120b6578616d706c652e636f6d'), (41, 0, x'0803120b6164732e6578616d706c65'), (44, 0, x'1207747261636b6572');
INSERT INTO apps (id, proxy, app_id) VALUES (20, 1, x'080212136f72672e6d6f7a696c6c612e66697265666f78'), (21, 0, x'0801120b636f6d2e74656e63656e74');
INSERT INTO cidrs (id, proxy, cidr) VALUES (30, 0, x'0a040a0000001008'), (31, 1, x'0a04c0a800001010');
-- Step 1 to 2 drops port, user, password, passphrase and pub_key.
INSERT INTO ssh_servers (id, name, address, storage_key, country, auth_method, port, user, password, passphrase, pub_key) VALUES (1, 'vps', '203.0.113.5', 'ssh-key-1', 'DE', 0, 22, 'root', 'hunter2', NULL, 'ssh-ed25519 AAAA');
PRAGMA user_version = 1;
COMMIT;
