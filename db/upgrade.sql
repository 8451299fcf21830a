-- Brings a database made by an older db/schema.sql up to date. Apply
-- with the application database selected, e.g.
--   mariadb --host=... --user=... tarvixiot < db/upgrade.sql
-- Each step checks first whether it is needed, so the file can be applied
-- again at any time, on MariaDB and on MySQL 8 (which has no CREATE INDEX IF
-- NOT EXISTS). Adding an index to a large table takes a while; InnoDB builds
-- it online, so the server can keep serving meanwhile.
--
-- The indexes of the listing's filters (status_id, location and both) and of
-- its name and creation orders, alone and with each filter.

SET @missing = (SELECT COUNT(*) = 0 FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'devices' AND index_name = 'devices_status');
SET @ddl = IF(@missing, 'CREATE INDEX devices_status ON devices (status_id, id)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;

SET @missing = (SELECT COUNT(*) = 0 FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'devices' AND index_name = 'devices_location');
SET @ddl = IF(@missing, 'CREATE INDEX devices_location ON devices (location, id)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;

SET @missing = (SELECT COUNT(*) = 0 FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'devices' AND index_name = 'devices_location_status');
SET @ddl = IF(@missing, 'CREATE INDEX devices_location_status ON devices (location, status_id, id)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;

SET @missing = (SELECT COUNT(*) = 0 FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'devices' AND index_name = 'devices_name');
SET @ddl = IF(@missing, 'CREATE INDEX devices_name ON devices (name, id)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;

SET @missing = (SELECT COUNT(*) = 0 FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'devices' AND index_name = 'devices_status_name');
SET @ddl = IF(@missing, 'CREATE INDEX devices_status_name ON devices (status_id, name, id)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;

SET @missing = (SELECT COUNT(*) = 0 FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'devices' AND index_name = 'devices_location_name');
SET @ddl = IF(@missing, 'CREATE INDEX devices_location_name ON devices (location, name, id)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;

SET @missing = (SELECT COUNT(*) = 0 FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'devices' AND index_name = 'devices_created');
SET @ddl = IF(@missing, 'CREATE INDEX devices_created ON devices (created_at, id)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;

SET @missing = (SELECT COUNT(*) = 0 FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'devices' AND index_name = 'devices_status_created');
SET @ddl = IF(@missing, 'CREATE INDEX devices_status_created ON devices (status_id, created_at, id)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;

SET @missing = (SELECT COUNT(*) = 0 FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'devices' AND index_name = 'devices_location_created');
SET @ddl = IF(@missing, 'CREATE INDEX devices_location_created ON devices (location, created_at, id)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;

-- The tables of the accounts and of the logged-out tokens (see db/schema.sql).
-- The accounts that may sign in beside the configured one. Names and hashes
-- compare byte for byte. The generation moves whenever the role, the
-- password or the disabled flag changes: a token that carries an older one
-- is refused. The hash is libsodium's encoded Argon2id string, which holds
-- its own parameters.
CREATE TABLE IF NOT EXISTS accounts (
  name          VARCHAR(64)  CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  password_hash VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  role          VARCHAR(16)  CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  disabled      TINYINT      NOT NULL DEFAULT 0,
  generation    BIGINT       NOT NULL DEFAULT 1,
  created_at    DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at    DATETIME(6)  NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  PRIMARY KEY (name)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- Logged-out tokens, kept until their exp (seconds since 1970). Every
-- instance reads the rows past the last seq it has seen once a second.
CREATE TABLE IF NOT EXISTS revoked_tokens (
  seq        BIGINT   NOT NULL AUTO_INCREMENT,
  jti        CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  expires_at BIGINT   NOT NULL,
  PRIMARY KEY (seq),
  UNIQUE KEY revoked_tokens_jti (jti),
  KEY revoked_tokens_expires (expires_at)
) ENGINE = InnoDB;
