-- Brings a devices table made by an older db/schema.sql up to date. Apply
-- with the application database selected, e.g.
--   mariadb --host=... --user=... tarvixiot < db/upgrade.sql
-- Each step checks first whether it is needed, so the file can be applied
-- again at any time, on MariaDB and on MySQL 8 (which has no CREATE INDEX IF
-- NOT EXISTS). Adding an index to a large table takes a while; InnoDB builds
-- it online, so the server can keep serving meanwhile.
--
-- The indexes of the listing's filters (status_id, location and both).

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
